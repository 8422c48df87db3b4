// Every committed PCX fixture through the whole pipeline: the real filter
// library loaded by the host, the encoder, the record reader and PNG; the
// pixels compared with the references the manifest names. Where a peer's
// colours differ from ours by meaning (a bilevel image in its header map's
// colours, a version 3 image's table), the manifest leaves that decode out of
// the references and its note says why; the note is shown on failure.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pipeline/import.h"
#include "pipeline/render.h"
#include "support.h"

namespace apptest {
namespace {

using apptest::PrintTo;

struct Fixture {
    std::string name;  // the file, NAME.pcx
    std::string kind;
    std::string outcome;  // "ok" or a status in hex
    std::vector<std::string> refs;
    std::string note;
};

std::string FixturePath(const std::string& name) { return std::string(PCX_FIXTURES_DIR) + "/" + name; }

std::vector<Fixture> ReadManifest() {
    std::vector<Fixture> fixtures;
    std::ifstream in(FixturePath("MANIFEST"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Fixture f;
        std::string refs;
        fields >> f.name >> f.kind >> f.outcome >> refs;
        std::getline(fields >> std::ws, f.note);
        std::istringstream list(refs);
        for (std::string ref; std::getline(list, ref, ',');) {
            if (ref != "-") f.refs.push_back(ref);
        }
        fixtures.push_back(f);
    }
    return fixtures;
}

const pcxapp::Filter& TheFilter() {
    static pcxapp::Filter filter = [] {
        ::setenv(pcxapp::FilterPathVariable, PCX_FILTER_FILE, 1);
        pcxapp::Filter f;
        pcxapp::Failure failure;
        EXPECT_TRUE(pcxapp::LoadFilter(&f, &failure)) << failure.file << ": " << failure.text;
        return f;
    }();
    return filter;
}

class FixtureTest : public AppTest, public ::testing::WithParamInterface<Fixture> {};

TEST_P(FixtureTest, ImportsAndRendersAsTheReferences) {
    const Fixture& f = GetParam();
    SCOPED_TRACE(f.name + " (" + f.kind + "): " + f.note);
    const pcxapp::Filter& filter = TheFilter();
    ASSERT_NE(filter.import, nullptr);

    pcxapp::ImportRequest request;
    request.inputs = {FixturePath(f.name)};
    request.output = Path("out.rec");
    request.quiet = true;
    pcxapp::Failure failure;
    const bool imported = pcxapp::ImportAll(filter, request, &failure);
    if (f.outcome != "ok") {
        ASSERT_FALSE(imported);
        EXPECT_EQ(failure.status, std::stoul(f.outcome, nullptr, 16)) << failure.text;
        EXPECT_FALSE(failure.text.empty());
        return;
    }
    ASSERT_TRUE(imported) << failure.text << " (status " << failure.status << ")";
    ASSERT_TRUE(pcxapp::RenderPicture(Path("out.rec"), 1, Path("out.png"), &failure)) << failure.text;
    const Png png = ReadPng(Path("out.png"));
    ASSERT_TRUE(png.ok);
    ASSERT_FALSE(f.refs.empty());
    for (const std::string& ref : f.refs) {
        const Pnm expected = ReadPnm(FixturePath(ref));
        ASSERT_TRUE(expected.ok) << ref;
        EXPECT_EQ(png.width, expected.width) << ref;
        EXPECT_EQ(png.height, expected.height) << ref;
        if (png.rgb == expected.rgb) continue;
        std::size_t first = 0;
        while (first < std::min(png.rgb.size(), expected.rgb.size()) && png.rgb[first] == expected.rgb[first]) {
            ++first;
        }
        const std::size_t pixel = first / 3;
        ADD_FAILURE() << ref << ": pixels differ, first at x " << pixel % std::max(1u, expected.width)
                      << ", y " << pixel / std::max(1u, expected.width);
    }
}

std::string TestName(const ::testing::TestParamInfo<Fixture>& info) {
    std::string name = info.param.name.substr(0, info.param.name.rfind('.'));
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, ::testing::ValuesIn(ReadManifest()), TestName);

TEST(FixtureManifest, ListsEveryKindWithReferencesThatExist) {
    const std::vector<Fixture> fixtures = ReadManifest();
    ASSERT_FALSE(fixtures.empty());
    std::vector<std::string> classes;
    for (const Fixture& f : fixtures) {
        std::ifstream pcx(FixturePath(f.name));
        EXPECT_TRUE(pcx.good()) << f.name;
        for (const std::string& ref : f.refs) EXPECT_TRUE(ReadPnm(FixturePath(ref)).ok) << ref;
        classes.push_back(f.kind.substr(0, f.kind.find('/')));
    }
    for (const char* c : {"bilevel", "packed", "planes", "refused"}) {
        EXPECT_NE(std::find(classes.begin(), classes.end(), c), classes.end()) << c;
    }
}

}  // namespace
}  // namespace apptest
