// The one copy of the JSON value type's member functions (see json.hpp). A
// file of its own, outside the unity batches: compiling the whole type at -O2
// is as heavy as a batch.
#include "platform/json.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;
