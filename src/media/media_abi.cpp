/*
 * Returns the ABI constant that this module was compiled with.
 */
#include "media/media_exports.hpp"
#include "platform/media_module.hpp"

CORVANE_MEDIA_EXPORT int corvane_media_abi() { return corvane::platform::kMediaModuleAbi; }
