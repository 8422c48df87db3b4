// Names in messages: bare where plain, else quoted as the shell would, so
// that one message stays one line and no terminal control gets through.
#include "messages/failure.h"
#include "support.h"

namespace apptest {
namespace {

TEST(QuotedName, PlainNamesStayBareOthersAreQuotedAndEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"dir/file-1_2.pcx", "dir/file-1_2.pcx"},
        {"", "''"},
        {"a b", "'a b'"},
        {"a\nb", "'a'$'\\n''b'"},
        {"\x1b[2J", "$'\\033''[2J'"},
        {"tab\t", "'tab'$'\\t'"},
        {"q'uote", "'q'\\''uote'"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\xc2\x9b", "$'\\302\\233'"},
        {"\xe0\x80\xaf", "$'\\340\\200\\257'"},  // overlong
        {"x\x7f", "'x'$'\\177'"},
        // The last plane's characters (lead byte 0xF4) are printable; past
        // U+10FFFF nothing is.
        {"\xf4\x8f\xbf\xbd", "\xf4\x8f\xbf\xbd"},
        {"\xf0\x9f\x98\x80.pcx", "\xf0\x9f\x98\x80.pcx"},
        {"\xf4\x90\x80\x80", "$'\\364\\220\\200\\200'"},
        // A lead byte whose next byte does not continue it.
        {"\xc3\xc3", "$'\\303\\303'"},
        {"a\xc3", "'a'$'\\303'"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(pcxapp::QuotedName(name), shown) << name;
}

}  // namespace
}  // namespace apptest
