// Texts, formatting, the display hook and modules.
#include <cstring>
#include <set>

#include "support.h"

namespace {

using namespace hctest;
using namespace hostcore;

class Texts : public HostTest {};

TEST_F(Texts, TheHostHasATextForEveryStatusAndBothProgressTexts) {
    const std::uint16_t numbers[] = {
        StatusBadArgument, StatusBadHandle, StatusTooLarge, StatusInjected,
        StatusFileNotFound, StatusFileAccess, StatusFileCreate, StatusFileRead,
        StatusFileShortRead, StatusFileWrite, StatusFileSeek, StatusFileTooLarge,
        StatusFileDelete, StatusTooManyFiles, StatusPathTooLong, StatusRasterLimit,
        StatusFileIsDirectory, StatusOutOfMemory, StatusTooManyBlocks, StatusNoAddress,
        StatusBlockLocked, StatusBlockNotLocked, StatusUnknownRecordType, StatusModuleLoad,
        StatusModuleNoEntry, StatusEncodeBadFormat, StatusEncodeShortRaster,
        StatusEncodeNoColorTable, TextWritingPicture, TextImportingImage,
    };
    for (std::uint16_t n : numbers) {
        SCOPED_TRACE(n);
        EXPECT_NE(StatusPackage(n), 0x1D);  // the filter's package is never the host's
        const char* text = HostText(n);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
        // A status carrying the StatusReported bit must find the same text as the bare number.
        EXPECT_STREQ(HostText(static_cast<std::uint16_t>(n | StatusReported)), text);
        char buffer[256];
        // Module 0 is the host itself. The capacity leaves out the terminator: 255 characters and
        // a closing zero fill the 256 bytes exactly.
        const std::uint16_t length = HostLoadString(0, n, buffer, 255);
        EXPECT_EQ(length, std::min<std::size_t>(std::strlen(text), 255));
        EXPECT_EQ(std::strncmp(buffer, text, length), 0);
        EXPECT_EQ(buffer[length], '\0');
    }
    EXPECT_STREQ(HostText(TextImportingImage), "Importing PCX image");
    EXPECT_STREQ(HostText(TextWritingPicture), "Writing picture");
    // 0x1D01 is 7425, one of the filter's numbers. An unknown number gives null here, where
    // HostLoadString gives an empty string.
    EXPECT_EQ(HostText(0x1D01), nullptr);
}

TEST_F(Texts, EveryListedStatusIsDistinctAndHasItsOwnText) {
    std::set<Status> seen;
    for (const StatusText& entry : StatusTexts) {
        SCOPED_TRACE(entry.status);
        EXPECT_TRUE(seen.insert(entry.status).second);
        EXPECT_NE(entry.status & 0xFF, 0);
        EXPECT_NE(StatusPackage(entry.status), 0x1D);
        // HostText serves progress texts and statuses alike, so a shared number would leave one of
        // the two texts unreachable.
        EXPECT_NE(entry.status, TextWritingPicture);
        EXPECT_NE(entry.status, TextImportingImage);
        EXPECT_STREQ(HostText(entry.status), entry.text);
    }
}

TEST_F(Texts, LoadingCutsAtTheCapacityAndTerminates) {
    struct Case {
        HostModule module;
        std::uint16_t number;
        std::uint16_t capacity;
        const char* expected;
    };
    const HostModule messages = hosttest::MessageModule({{7425, "Unsupported PCX Version"}, {7, ""}});
    const HostModule silent = hosttest::MessageModule({});
    // Capacity 9 keeps the nine letters of Importing, 11 those of Unsupported, and 0 leaves just
    // the terminator. An unknown number, an empty text, an empty table and the handle 0xFFFF all
    // come out as length 0 and an empty string.
    const Case cases[] = {
        {0, TextImportingImage, 127, "Importing PCX image"},
        {0, TextImportingImage, 9, "Importing"},
        {0, TextImportingImage, 0, ""},
        {0, 7425, 255, ""},  // the host has no text under the filter's numbers
        {messages, 7425, 255, "Unsupported PCX Version"},
        {messages, 7425, 11, "Unsupported"},
        {messages, TextImportingImage, 255, ""},  // a module's own table only
        {messages, 7, 255, ""},
        {silent, 7425, 255, ""},
        {0xFFFF, 7425, 255, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.module << ":" << c.number << "/" << c.capacity);
        char buffer[300];
        // The fill makes stray writes visible; 300 bytes hold the largest capacity, its terminator
        // and the byte checked after it.
        std::memset(buffer, '#', sizeof buffer);
        const std::uint16_t length = HostLoadString(c.module, c.number, buffer, c.capacity);
        EXPECT_EQ(length, std::strlen(c.expected));
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[length + 1], '#');  // nothing past the terminator
    }
    EXPECT_EQ(HostLoadString(messages, 7425, nullptr, 255), 0);
}

TEST_F(Texts, FormattingIsPrintfsWithinItsCapacity) {
    // The 16 spare bytes keep the check just past the capacity inside the array.
    char buffer[HostFormatCapacity + 16];
    // 0x1D01 splits into 29 and 1, so the result is five characters; 0x5E in the next call is 94.
    EXPECT_EQ(HostFormatString(buffer, "#%d:%d", 0x1D01 >> 8, 0x1D01 & 0xFF), 5);
    EXPECT_STREQ(buffer, "#29:1");
    EXPECT_EQ(HostFormatString(buffer, "#%d:%d", 0x5E05 >> 8, 5), 5);
    EXPECT_STREQ(buffer, "#94:5");
    std::memset(buffer, '#', sizeof buffer);
    const std::string wide(400, 'w');
    // The count is of characters kept, unlike snprintf's, which would be 400 here. The case needs
    // a HostFormatCapacity of at most 400, or nothing would be cut.
    EXPECT_EQ(HostFormatString(buffer, "%s", wide.c_str()), static_cast<std::int32_t>(HostFormatCapacity - 1));
    EXPECT_EQ(std::strlen(buffer), HostFormatCapacity - 1);
    EXPECT_EQ(buffer[HostFormatCapacity], '#');
    // Nothing to write is a count of 0 and a terminator, not a failure.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(HostFormatString(buffer, "%s", ""), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
}

TEST_F(Texts, TheDisplayHookIsWhatWasInstalled) {
    // Holds only if nothing run earlier in this process left a hook installed.
    EXPECT_EQ(HostGetHook(HostHookDisplay), nullptr);
    hosttest::CaptureDisplay();
    DisplayHook hook = HostGetHook(HostHookDisplay);
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(HostGetHook(2), nullptr);
    hook("Importing PCX image", 6);
    hook("Invalid PCX File Format", 0);
    ASSERT_EQ(hosttest::Displayed().size(), 2u);
    EXPECT_EQ(hosttest::Displayed()[0].text, "Importing PCX image");
    EXPECT_EQ(hosttest::Displayed()[0].level, 6);
    EXPECT_EQ(hosttest::Displayed()[1].level, 0);
    hosttest::RemoveDisplayHook();
    EXPECT_EQ(HostGetHook(HostHookDisplay), nullptr);
    // Installed again so that Reset has a hook to remove; it must also leave no captured text
    // behind.
    hosttest::CaptureDisplay();
    hosttest::Reset();
    EXPECT_EQ(HostGetHook(HostHookDisplay), nullptr);
    EXPECT_TRUE(hosttest::Displayed().empty());
}

class Modules : public HostTest {};

TEST_F(Modules, ALoadedModuleKnowsItsHandleAndItsTexts) {
    const auto before = hosttest::ThreadCallsDisabled().size();
    HostModule module = 0;
    ASSERT_EQ(LoadModule(TEST_MODULE_WITH_TEXTS, &module), 0);
    EXPECT_NE(module, 0u);
    // The module's constructor runs while LoadModule is still loading it and passes on what
    // HostLoaderModule returns at that moment. The handle must therefore be settled before the
    // library's constructors run, or the entry would differ from the one returned.
    const auto disabled = hosttest::ThreadCallsDisabled();
    ASSERT_EQ(disabled.size(), before + 1);
    EXPECT_EQ(disabled.back(), module);
    EXPECT_EQ(HostLoaderModule(), 0u);  // outside a load

    char buffer[256];
    // 7429 has a text of 23 characters. 7426 lies between the table's two numbers, 7425 and 7429,
    // and must find nothing.
    EXPECT_EQ(HostLoadString(module, 7429, buffer, 255), 23);
    EXPECT_STREQ(buffer, "Invalid PCX File Format");
    EXPECT_EQ(HostLoadString(module, 7426, buffer, 255), 0);
    EXPECT_NE(FindModuleSymbol(module, HOST_STRING_TABLE_SYMBOL), nullptr);
    EXPECT_EQ(FindModuleSymbol(module, "NoSuchSymbol"), nullptr);

    HostModule plain = 0;
    ASSERT_EQ(LoadModule(TEST_MODULE_WITHOUT_TEXTS, &plain), 0);
    EXPECT_NE(plain, module);
    EXPECT_EQ(hosttest::ThreadCallsDisabled().back(), plain);
    // Without a text table the result is the same as for a missing number.
    EXPECT_EQ(HostLoadString(plain, 7429, buffer, 255), 0);
    EXPECT_STREQ(buffer, "");

    UnloadModule(module);
    UnloadModule(plain);
    // The stale handle is used on purpose: after unloading, lookups must come back empty instead
    // of reaching into a library that is gone.
    EXPECT_EQ(HostLoadString(module, 7429, buffer, 255), 0);
    EXPECT_EQ(FindModuleSymbol(module, HOST_STRING_TABLE_SYMBOL), nullptr);
}

TEST_F(Modules, LoadFailuresAreStatuses) {
    HostModule module = 0;
    // An absent file and three bytes that are no shared library both fail as loads; a null name is
    // a bad argument instead.
    EXPECT_EQ(LoadModule(Path("absent.so").c_str(), &module), StatusModuleLoad);
    WriteWhole(Path("junk.so"), Bytes{1, 2, 3});
    EXPECT_EQ(LoadModule(Path("junk.so").c_str(), &module), StatusModuleLoad);
    EXPECT_EQ(LoadModule(nullptr, &module), StatusBadArgument);
    EXPECT_EQ(module, 0u);
}

}  // namespace
