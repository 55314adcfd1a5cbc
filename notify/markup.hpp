// Notification daemons may read a body as a small subset of HTML; text from outside (a
// reader name, a host) must reach the user as the text it is.
#pragma once

#include <string>
#include <string_view>

namespace kartozweb::notify {

// '&', '<' and '>' as entities; everything else as it is.
std::string EscapeMarkup(std::string_view text);

}  // namespace kartozweb::notify
