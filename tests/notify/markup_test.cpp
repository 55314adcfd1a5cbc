#include "notify/markup.hpp"

#include <gtest/gtest.h>

namespace kartozweb::notify {
namespace {

// A reader name or host reaches the user as text, not as markup a daemon would render.
TEST(MarkupTest, EscapesWhatADaemonWouldReadAsMarkup) {
  EXPECT_EQ(EscapeMarkup("Gemalto <b>PC</b> Twin & Co"),
            "Gemalto &lt;b&gt;PC&lt;/b&gt; Twin &amp; Co");
  EXPECT_EQ(EscapeMarkup("&amp;"), "&amp;amp;");
  EXPECT_EQ(EscapeMarkup("relay.example's \"host\""), "relay.example's \"host\"");
}

}  // namespace
}  // namespace kartozweb::notify
