// The job list of a batch, as it is planned before any work.
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "batch/plan.h"
#include "support.h"

namespace apptest {
namespace {

using pcxapp::BatchJob;
using pcxapp::BatchPlan;

// Checks how batch inputs become jobs, using real files and folders and converting nothing. The
// plan tests lay out a tree, pass PlanBatch the inputs, an output folder and two flags (recursive,
// then no-clobber), and compare its jobs, problems and skipped count. OutputPathOf is checked by
// itself as the rule for naming an output, HandingOrder takes a plan's jobs and gives the order of
// their indices for a number of workers, and the last tests read input names from list files
// through ReadList.
class PlanTest : public AppTest {
protected:
    // Makes one level only, so a parent comes before its child, as "tree" before "tree/deep". The
    // full path is returned because plans are compared by whole paths.
    std::string Folder(const std::string& name) {
        const std::string path = Path(name);
        ::mkdir(path.c_str(), 0777);
        return path;
    }
    // Reduces each job to its input and output, so that one comparison checks the number of jobs,
    // their order and both paths.
    static std::vector<std::pair<std::string, std::string>> Pairs(const BatchPlan& plan) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const BatchJob& job : plan.jobs) pairs.emplace_back(job.input, job.output);
        return pairs;
    }
};

TEST(OutputPathOf, KeepsThePathGivenUnlessItLeadsOut) {
    // The extension matches in either case and a name without one gains ".png". A leading "./" and
    // a doubled slash vanish from the result, while the remaining folders are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"a.pcx", "a.png"},
        {"A.PCX", "A.png"},
        {"sub/b.pcx", "sub/b.png"},
        {"./sub//c.pcx", "sub/c.png"},
        {"notes", "notes.png"},
        {".pcx", ".pcx.png"},             // a name that is all extension keeps it
        {"/abs/d.pcx", "d.png"},          // absolute: the name alone
        {"../up/e.pcx", "e.png"},         // through "..": the name alone
        {"sub/../f.pcx", "f.png"},
    };
    for (const auto& [input, output] : cases) EXPECT_EQ(pcxapp::OutputPathOf(input), output) << input;
}

TEST_F(PlanTest, FilesAndFoldersGiveOneJobEachInNameOrder) {
    const std::string tree = Folder("tree");
    Folder("tree/deep");
    // b.pcx is made before a.PCX, so the order expected below is not the order of creation.
    Put("tree/b.pcx", Bytes(1));
    Put("tree/a.PCX", Bytes(1));
    Put("tree/notes.txt", Bytes(1));
    Put("tree/deep/c.pcx", Bytes(1));
    ::symlink("..", Path("tree/deep/loop").c_str());  // a link to a folder is not walked
    const std::string single = Put("single.pcx", Bytes(1));
    const std::string out = Folder("out");

    // Outputs under a folder input are relative to that folder: tree/deep/c.pcx becomes
    // out/deep/c.png, without "tree". The single file comes first because it was given first;
    // names are sorted within the folder, not across the inputs.
    const BatchPlan plan = pcxapp::PlanBatch({single, tree}, out, true, false);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {single, out + "/single.png"},
        {tree + "/a.PCX", out + "/a.png"},
        {tree + "/b.pcx", out + "/b.png"},
        {tree + "/deep/c.pcx", out + "/deep/c.png"},
    };
    EXPECT_EQ(Pairs(plan), expected);
    // notes.txt was found by the walk, not named as an input, so it is passed over without a job,
    // a problem or a skip.
    EXPECT_TRUE(plan.problems.empty());
    EXPECT_EQ(plan.skipped, 0u);
}

TEST_F(PlanTest, ProblemsAreListedAndLeftOut) {
    const std::string tree = Folder("tree");
    Put("tree/x.pcx", Bytes(1));
    Folder("one");
    Folder("two");
    // Both files lose their folder in the output name, so each would be written to out/same.png.
    const std::string first = Put("one/same.pcx", Bytes(1));
    const std::string second = Put("two/same.pcx", Bytes(1));
    const std::string out = Folder("out");
    // Without recursive a folder is a problem; two inputs of one output
    // keep the first.
    const BatchPlan plan = pcxapp::PlanBatch({tree, first, second}, out, false, false);
    ASSERT_EQ(plan.jobs.size(), 1u);
    EXPECT_EQ(plan.jobs[0].input, first);
    // Problems follow the order of the inputs: the folder was given first, the second same.pcx
    // last.
    ASSERT_EQ(plan.problems.size(), 2u);
    EXPECT_EQ(plan.problems[0].file, tree);
    EXPECT_NE(plan.problems[0].text.find("-r converts"), std::string::npos);
    EXPECT_EQ(plan.problems[1].file, second);
    EXPECT_NE(plan.problems[1].text.find("has the same output as"), std::string::npos);
}

TEST_F(PlanTest, AnInputThatIsItsOwnOutputIsAProblem) {
    const std::string out = Folder("out");
    const std::string png = Put("out/x.png", Bytes(1));
    // Another name of the very file the batch would write.
    const std::string input = Path("x.pcx");
    // With a hard link, x.pcx and out/x.png are one file under two unlike paths, so comparing the
    // path strings would not show the clash.
    ASSERT_EQ(::link(png.c_str(), input.c_str()), 0);
    const BatchPlan plan = pcxapp::PlanBatch({input}, out, false, false);
    EXPECT_TRUE(plan.jobs.empty());
    ASSERT_EQ(plan.problems.size(), 1u);
    EXPECT_NE(plan.problems[0].text.find("is its own output"), std::string::npos);
}

TEST_F(PlanTest, NoClobberSkipsOutputsThatExist) {
    const std::string a = Put("a.pcx", Bytes(1));
    const std::string b = Put("b.pcx", Bytes(1));
    const std::string out = Folder("out");
    Put("out/a.png", Bytes(1));
    const BatchPlan plan = pcxapp::PlanBatch({a, b}, out, false, true);
    ASSERT_EQ(plan.jobs.size(), 1u);
    EXPECT_EQ(plan.jobs[0].input, b);
    // An output that exists is counted as skipped under no-clobber. Without the flag, the call
    // below plans both jobs again.
    EXPECT_EQ(plan.skipped, 1u);
    EXPECT_EQ(pcxapp::PlanBatch({a, b}, out, false, false).jobs.size(), 2u);
}

TEST_F(PlanTest, SeveralWorkersTakeTheLargestInputsFirst) {
    const std::string tree = Folder("tree");
    Put("tree/a.pcx", Bytes(10));
    Put("tree/b.pcx", Bytes(300));
    Put("tree/c.pcx", Bytes(10));
    Put("tree/d.pcx", Bytes(20));
    const std::string missing = Path("missing.pcx");  // fails in its worker; its size is not known
    const BatchPlan plan = pcxapp::PlanBatch({tree, missing}, Folder("out"), true, false);
    // The missing file still gets a job, with 0 bytes, so it sorts last when sizes decide.
    ASSERT_EQ(plan.jobs.size(), 5u);
    // Jobs 0 to 4 hold 10, 300, 10, 20 and 0 bytes. Largest first gives 1, 3, 0, 2, 4, where 0
    // stays ahead of 2 because their sizes are equal.
    EXPECT_EQ(plan.jobs[1].bytes, 300u);
    EXPECT_EQ(plan.jobs[4].bytes, 0u);
    // Of equal sizes, the order given; one worker keeps it all.
    EXPECT_EQ(pcxapp::HandingOrder(plan.jobs, 3), (std::vector<std::size_t>{1, 3, 0, 2, 4}));
    EXPECT_EQ(pcxapp::HandingOrder(plan.jobs, 1), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST_F(PlanTest, ListsGiveOneInputALineAndSkipEmptyOnes) {
    // Covers an empty line, a CR LF ending whose CR must not stay in the name, and a last line
    // without a newline.
    const std::string list = Put("list", pcxtest::Bytes{'a', '\n', '\n', 'b', '\r', '\n', 'c'});
    // Starts with an entry to show that ReadList appends to the inputs and does not replace them.
    std::vector<std::string> inputs = {"first"};
    pcxapp::Failure failure;
    ASSERT_TRUE(pcxapp::ReadList(list, false, &inputs, &failure));
    EXPECT_EQ(inputs, (std::vector<std::string>{"first", "a", "b", "c"}));
    EXPECT_FALSE(pcxapp::ReadList(Path("missing"), false, &inputs, &failure));
    EXPECT_EQ(failure.file, Path("missing"));
    EXPECT_EQ(failure.status, 0x0201);
}

TEST_F(PlanTest, NulListsNeedTheirOptionAndKeepNamesWhole) {
    // Names with a newline, a CR and spaces; the last one without its NUL.
    const pcxtest::Bytes bytes = {'a', ' ', 'b', '\0', '\0', 'c', '\n', 'd', '\r', '\0', 'e'};
    const std::string list = Put("list0", bytes);
    std::vector<std::string> inputs;
    pcxapp::Failure failure;
    // Only NUL separates here: the empty name between two NULs is dropped, and the newline and CR
    // stay inside "c\nd\r".
    ASSERT_TRUE(pcxapp::ReadList(list, true, &inputs, &failure));
    EXPECT_EQ(inputs, (std::vector<std::string>{"a b", "c\nd\r", "e"}));
    // ReadList appends, so without this the three names just read would make the check for an
    // empty list fail.
    inputs.clear();
    // The same bytes read as lines are refused because of the NUL, and no name from before it is
    // left in inputs. The message has to point to -0.
    EXPECT_FALSE(pcxapp::ReadList(list, false, &inputs, &failure));
    EXPECT_TRUE(inputs.empty());
    EXPECT_NE(failure.text.find("NUL"), std::string::npos);
    EXPECT_NE(failure.text.find("-0"), std::string::npos);
}

}  // namespace
}  // namespace apptest
