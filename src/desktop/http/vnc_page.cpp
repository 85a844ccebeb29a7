// The built-in remote-desktop client page, vnc_page.html beside this file,
// compiled into the program (cmake/modules.cmake, corvane_embed): loads the
// noVNC library file by file from "/vnc/lib/", fetches the VNC password with
// the API token, connects through the server's bridge (websockify refuses
// browsers' own connections) and adds what phone users need: special keys, a
// pop-up keyboard, the phone's own input method, rotation and a gesture help.
#include <cstddef>

#include "desktop/http/vnc_routes.hpp"

namespace corvane::desktop {

// Generated from vnc_page.html by the build.
extern const unsigned char vnc_page_html[];
extern const std::size_t vnc_page_html_size;

std::string get_builtin_novnc_page() {
  return std::string(reinterpret_cast<const char*>(vnc_page_html), vnc_page_html_size);
}

}  // namespace corvane::desktop
