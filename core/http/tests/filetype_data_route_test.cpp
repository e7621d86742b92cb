// File-type data downloads: the path rule, media types and byte ranges as tables, then the
// route on a real server: traversal attempts, the media type override, ranges of a file (and
// none of a JSON answer), empty and large files, and a directory that is not there when the
// server starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "filetype_data_route.h"
#include "interface_fixture.h"

namespace quor::core::interface {
namespace {

using testing::curl;
using testing::HttpAnswer;
using testing::InterfaceTest;
using testing::invalidUrlBody;
using nlohmann::json;

// Checks the path rule, the media type rules and the range parser as plain function calls first,
// so that a failure there points at the parsing and not at the server. The FileTypeRoute tests
// then fetch over HTTP from the server that interface_ runs, out of files under the fixture's
// tmp_. SetUp writes those files but starts nothing: each test calls start() itself, because one
// must first point the interface at another directory. The server lives in the test's own process
// and curl outside it, which the memory test depends on.
TEST(FileTypeDataPath, NothingAboveTheDirectory) {
    // No case creates anything under this root: the results follow from the text of the path.
    const std::filesystem::path root = "/srv/files";
    const struct {
        std::string sub;
        std::string resolved;  // empty: refused
    } cases[] = {
        {"a.csv", "/srv/files/a.csv"},
        {"sub/b.txt", "/srv/files/sub/b.txt"},
        {"./a.csv", "/srv/files/a.csv"},
        {"sub//./b", "/srv/files/sub/b"},
        {"sub/../a.csv", "/srv/files/a.csv"},
        {"a/b/../../c", "/srv/files/c"},
        {"", "/srv/files/"},
        {"..", ""},
        {"../a.csv", ""},
        {"sub/../../a.csv", ""},
        {"./../a", ""},
        {"a/b/../../../c", ""},
        {"...", "/srv/files/..."},
        {"..a", "/srv/files/..a"},
        {std::string("a\0.png", 6), ""},
    };
    for (const auto& c : cases) {
        // A refusal comes back as nullopt and is turned into "" so that one column holds both
        // outcomes. What counts is where the path ends once "." and ".." are folded, not whether
        // it contains "..": "a/b/../../c" goes down two and up two and stays inside,
        // "a/b/../../../c" goes up once more and is refused. "..." and "..a" are ordinary names.
        // An empty sub resolves to the directory itself, which the route then answers with 404 as
        // it is no regular file.
        std::optional<std::filesystem::path> got = resolveFileTypePath(root, c.sub);
        EXPECT_EQ(got ? got->string() : std::string(), c.resolved) << c.sub;
    }
}

TEST(FileTypeDataPath, MediaTypes) {
    // The last extension decides, in either case of letters: "x.tar.gz" goes by "gz". A dot in a
    // directory's name is no extension, nor is one that ends the name, and whatever gives no known
    // extension falls back to application/octet-stream.
    const std::pair<std::string, std::string> byName[] = {
        {"a.csv", "text/csv"},  {"A.PNG", "image/png"}, {"x.tar.gz", "application/gzip"},
        {"b.json", "application/json"}, {"noext", "application/octet-stream"},
        {"dir.d/noext", "application/octet-stream"}, {"a.", "application/octet-stream"},
        {"a.unknown", "application/octet-stream"},
    };
    for (const auto& [name, type] : byName) EXPECT_EQ(mediaTypeOfFileName(name), type) << name;
    EXPECT_TRUE(isUsableMediaType("image/png"));
    EXPECT_TRUE(isUsableMediaType("text/plain; charset=utf-8"));
    EXPECT_FALSE(isUsableMediaType(""));
    // The value is sent in a Content-Type header, where a line break would begin a header of its
    // own. Control characters therefore make a type unusable: CR and LF here, NUL and DEL (0x7f)
    // below.
    EXPECT_FALSE(isUsableMediaType("text/plain\r\nX-Injected: 1"));
    // The length is given because the string would otherwise end at the NUL and test just "a".
    EXPECT_FALSE(isUsableMediaType(std::string("a\0b", 3)));
    EXPECT_FALSE(isUsableMediaType("a\x7f"));
}

TEST(FileTypeDataPath, ByteRanges) {
    using K = ByteRangeRequest;
    // The largest size there is: the last byte is MAX - 1 and the length MAX, so the arithmetic
    // must not pass through a value above MAX.
    constexpr uint64_t MAX = UINT64_MAX;
    // A number too big for 64 bits is still a number: as an end it is cut to the file, as a start
    // it lies past the end and is unsatisfiable, but it never makes the header malformed.
    // Unsatisfiable also covers a suffix of zero bytes and any well-formed range of an empty file.
    const struct {
        const char* header;
        uint64_t size;
        K::Kind kind;
        // The header names its last byte inclusively, these fields give an offset and a count:
        // "bytes=5-99" of 10 bytes ends at 9, so first is 5 and length 9 - 5 + 1 = 5. A suffix
        // counts from the end: "bytes=-3" starts at 10 - 3 = 7.
        uint64_t first, length;
    } cases[] = {
        {"bytes=0-3", 10, K::Part, 0, 4},
        {"bytes=2-2", 10, K::Part, 2, 1},
        {"bytes=7-", 10, K::Part, 7, 3},
        {"bytes=5-99", 10, K::Part, 5, 5},  // the end is cut to the file
        {"bytes=0-99999999999999999999999", 10, K::Part, 0, 10},
        {"bytes=-3", 10, K::Part, 7, 3},
        {"bytes=-30", 10, K::Part, 0, 10},
        {"BYTES=1-2", 10, K::Part, 1, 2},
        {" bytes= 1-2 ", 10, K::Part, 1, 2},
        {"bytes=10-", 10, K::Unsatisfiable, 0, 0},
        {"bytes=10-20", 10, K::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 10, K::Unsatisfiable, 0, 0},
        {"bytes=-0", 10, K::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
        {"bytes=-5", 0, K::Unsatisfiable, 0, 0},
        // Served whole: malformed, another unit, several ranges.
        {"bytes=3-1", 10, K::Whole, 0, 0},
        {"bytes=-", 10, K::Whole, 0, 0},
        {"bytes=", 10, K::Whole, 0, 0},
        {"bytes=a-b", 10, K::Whole, 0, 0},
        {"bytes=1-2x", 10, K::Whole, 0, 0},
        {"bytes=--1", 10, K::Whole, 0, 0},
        {"items=0-3", 10, K::Whole, 0, 0},
        {"bytes=0-1,4-5", 10, K::Whole, 0, 0},
        {"", 10, K::Whole, 0, 0},
        {"bytes=0-", MAX, K::Part, 0, MAX},
    };
    for (const auto& c : cases) {
        ByteRangeRequest got = parseByteRange(c.header, c.size);
        EXPECT_EQ(got.kind, c.kind) << c.header;
        // The zeros in the other rows are fillers; first and length are compared for a part alone.
        if (c.kind != K::Part) continue;
        EXPECT_EQ(got.first, c.first) << c.header;
        EXPECT_EQ(got.length, c.length) << c.header;
    }
}

// Lays out the served directory "files" and, beside it, a file that must not be reachable.
class FileTypeRoute : public InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        // It really exists one level above "files", so a 404 for it comes from the path rule and
        // not from a missing file.
        tmp_.write("secret.txt", "secret");
        tmp_.write("files/report.csv", "a,b\n1,2\n");
        tmp_.write("files/sub/inner.txt", "inner");
        tmp_.write("files/noext", "raw");
        tmp_.write("files/empty.dat", "");
        // Opening a FIFO for reading blocks until a writer comes, so the route must look at the
        // kind of file before it opens one, or the request would hang.
        ASSERT_EQ(mkfifo((tmp_ / "files" / "pipe").c_str(), 0600), 0);
    }
};

TEST_F(FileTypeRoute, ServesRegularFilesInsideTheDirectoryOnly) {
    interface_->start();
    // Escapes are decoded before the path rule applies, so "..%2f" and "%2e%2e/" are refused like
    // "../". A media_type that is empty or holds control characters is ignored, not refused: the
    // type then comes from the name. Directories, the pipe and missing files get the same body as
    // a URL without a route.
    const struct {
        std::string path;  // sent as it is (curl --path-as-is)
        int status;
        std::string contentType;
        std::string body;
    } cases[] = {
        {"/filetypedata/report.csv", 200, "text/csv", "a,b\n1,2\n"},
        {"/filetypedata/report.csv?media_type=image/png", 200, "image/png", "a,b\n1,2\n"},
        {"/filetypedata/report.csv?media_type=", 200, "text/csv", "a,b\n1,2\n"},
        {"/filetypedata/report.csv?media_type=text/x%0d%0aX-Injected:%201", 200, "text/csv", "a,b\n1,2\n"},
        {"/filetypedata/report.csv?media_type=a%01b", 200, "text/csv", "a,b\n1,2\n"},
        {"/filetypedata/%72eport.csv", 200, "text/csv", "a,b\n1,2\n"},
        {"/filetypedata/sub/inner.txt", 200, "text/plain", "inner"},
        {"/filetypedata/sub/../report.csv", 200, "text/csv", "a,b\n1,2\n"},
        {"/filetypedata/./sub/inner.txt", 200, "text/plain", "inner"},
        {"/filetypedata/noext", 200, "application/octet-stream", "raw"},
        {"/filetypedata/empty.dat", 200, "application/octet-stream", ""},
        {"/filetypedata/../secret.txt", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/%2e%2e/secret.txt", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/..%2fsecret.txt", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/%2e%2e%2fsecret.txt", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/sub/../../secret.txt", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/sub/%2e%2e/%2e%2e/secret.txt", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/report.csv%00.png", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/sub", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/missing", 404, "application/json", invalidUrlBody()},
        {"/filetypedata/pipe", 404, "application/json", invalidUrlBody()},
        {"/filetypedata", 404, "application/json", invalidUrlBody()},
    };
    for (const auto& c : cases) {
        // Without --path-as-is curl folds the dots itself and would send
        // "/filetypedata/../secret.txt" as "/secret.txt", which never reaches this route.
        HttpAnswer answer = curl({"--path-as-is", url(c.path)});
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.header("content-type"), c.contentType) << c.path;
        // Guards the row whose media_type holds "%0d%0a": copied undecided into the answer, it
        // would show up as this header.
        EXPECT_EQ(answer.headerCount("x-injected"), 0u) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
    }
    // An empty body alone does not show that the answer states its length; the header does.
    HttpAnswer empty = curl({url("/filetypedata/empty.dat")});
    EXPECT_EQ(empty.header("content-length"), "0");
}

// A client that trusts the status must get either the part it asked for under 206 or the whole
// body under 200, never a cut body under 200.
TEST_F(FileTypeRoute, RangesAnswerPartsOfFilesAndNothingElse) {
    interface_->start();
    // Written after the start: a file is looked up when it is asked for.
    tmp_.write("files/ten.bin", "0123456789");
    const struct {
        std::vector<std::string> headers;
        int status;
        // Empty where the whole file is expected, as for several ranges or a Range sent with this
        // If-Range.
        std::string contentRange;
        std::string body;
    } cases[] = {
        {{"Range: bytes=0-3"}, 206, "bytes 0-3/10", "0123"},
        {{"Range: bytes=7-"}, 206, "bytes 7-9/10", "789"},
        {{"Range: bytes=-2"}, 206, "bytes 8-9/10", "89"},
        {{"Range: bytes=4-400"}, 206, "bytes 4-9/10", "456789"},
        {{"Range: bytes=0-1,5-6"}, 200, "", "0123456789"},
        {{"Range: bytes=5-3"}, 200, "", "0123456789"},  // malformed: ignored
        {{"Range: BYTES=1-2"}, 206, "bytes 1-2/10", "12"},
        {{"X-Quor-Requested-Range: bytes=1-2"}, 200, "", "0123456789"},  // only "Range" asks
        {{"Range: bytes=0-3", "If-Range: \"x\""}, 200, "", "0123456789"},
        {{}, 200, "", "0123456789"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments;
        for (const std::string& header : c.headers) arguments.insert(arguments.end(), {"-H", header});
        arguments.push_back(url("/filetypedata/ten.bin"));
        HttpAnswer answer = curl(arguments);
        const std::string label = c.headers.empty() ? "no range" : c.headers[0];
        EXPECT_EQ(answer.status, c.status) << label;
        EXPECT_EQ(answer.header("content-range"), c.contentRange) << label;
        // The length of the part, not of the file: 4 for "bytes=0-3" of ten bytes.
        EXPECT_EQ(answer.header("content-length"), std::to_string(c.body.size())) << label;
        EXPECT_EQ(answer.body, c.body) << label;
        // Sent with whole answers too, so a client learns from them that it may ask for ranges.
        EXPECT_EQ(answer.header("accept-ranges"), "bytes") << label;
    }

    for (const char* range : {"bytes=10-", "bytes=20-30"}) {
        HttpAnswer past = curl({"-H", std::string("Range: ") + range, url("/filetypedata/ten.bin")});
        EXPECT_EQ(past.status, 416) << range;
        EXPECT_EQ(past.header("content-range"), "bytes */10") << range;
        json body = json::parse(past.body);
        EXPECT_EQ(body["code"], QuorException::getErrorInfo(ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED).code);
        EXPECT_EQ(body["parameters"], json::array({"Range"}));
    }

    // JSON answers ignore the header, a malformed one too: the whole body under 200.
    for (const char* path : {"/componentbases/", "/system/loginfo", "/test"}) {
        const std::string whole = curl({url(path)}).body;
        // A body of four bytes would look the same cut to "bytes=0-3" as whole.
        ASSERT_GT(whole.size(), 4u) << path;
        for (const char* range : {"Range: bytes=0-3", "Range: bytes=5-3", "Range: bytes=-"}) {
            HttpAnswer ranged = curl({"-H", range, url(path)});
            EXPECT_EQ(ranged.status, 200) << path << " " << range;
            EXPECT_EQ(ranged.header("content-range"), "") << path << " " << range;
            EXPECT_EQ(ranged.body, whole) << path << " " << range;
        }
    }
}

// Peak resident memory of this process in KiB.
long peakResidentKib() {
    std::ifstream status("/proc/self/status");
    // VmHWM is a high-water mark: it does not fall when memory is freed, so a buffer filled and
    // released during the download still counts. stol skips the blanks after the six characters of
    // the label and stops at the unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(FileTypeRoute, LargeFilesAreStreamedNotHeldInMemory) {
    // Four times the growth allowed below, so holding the file even once would fail the test.
    constexpr off_t size = 256L * 1024 * 1024;
    const std::filesystem::path big = tmp_ / "files" / "big.bin";
    {
        // truncate() needs an existing file, so an empty one is created and closed first.
        std::ofstream out(big);
    }
    ASSERT_EQ(truncate(big.c_str(), size), 0);  // sparse: costs no disk
    interface_->start();

    // Forget the peak so far ("5" resets it), then download.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Taken after the reset; an older, higher peak would hide the growth of this download.
    const long before = peakResidentKib();
    // curl runs as a child, so its memory is not counted. It throws the body away and prints the
    // status and the byte count, here "200 268435456", so the test does not hold the file either.
    fw::ChildResult result = fw::runChild(
        "/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url("/filetypedata/big.bin")});
    EXPECT_EQ(result.output, "200 " + std::to_string(size));
    // Both sides are in KiB: at most 65536 against the file's 262144.
    EXPECT_LT(peakResidentKib() - before, 64 * 1024) << "the answer grew the process by its file's size";

    // The access line carries no file content.
    ASSERT_TRUE(testing::eventually([&] { return !accessLines().empty(); }));
    // Compared from " GET" to the end of the line, so that nothing may follow the status.
    EXPECT_EQ(accessLines().back().substr(accessLines().back().find(" GET")), " GET[/filetypedata/big.bin]  ==> 200  ");
}

TEST_F(FileTypeRoute, NoRouteWhenTheDirectoryIsMissingAtStart) {
    // "later" does not exist yet; the write after the start creates it. Whether there is a route
    // is settled at the start, so the file stays out of reach until a restart.
    interface_->fileTypeDataDirectory = (tmp_ / "later").string();
    interface_->start();
    tmp_.write("later/x.txt", "x");
    EXPECT_EQ(curl({url("/filetypedata/x.txt")}).body, invalidUrlBody());
    interface_->stop();
    interface_->start();  // a new server reads the directory again
    EXPECT_EQ(curl({url("/filetypedata/x.txt")}).body, "x");
    interface_->stop();

    // An empty setting gives no route either, although SetUp wrote report.csv.
    interface_->fileTypeDataDirectory.clear();
    interface_->start();
    EXPECT_EQ(curl({url("/filetypedata/report.csv")}).status, 404);
}

}  // namespace
}  // namespace quor::core::interface
