// File-type data downloads: the path rule and media types as tables, then the route on a real
// server: traversal attempts, the media type override, empty and large files, and a directory
// that is not there when the server starts.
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

// A step up is fine while the path stays at or below the root: "a/b/../../c" goes two down and two
// up and ends as "c", while "a/b/../../../c" takes one step more and is refused. Only a part that
// is exactly ".." climbs; "..." and "..a" are ordinary names.
TEST(FileTypeDataPath, NothingAboveTheDirectory) {
    const std::filesystem::path root = "/srv/files";
    const struct {
        // A std::string rather than a C string, so that the last row can carry a NUL: its explicit
        // length of 6 keeps ".png" behind the zero byte.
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
        std::optional<std::filesystem::path> got = resolveFileTypePath(root, c.sub);
        // A refusal becomes the empty string to fit the table. It cannot be confused with the
        // empty sub path, which resolves to "/srv/files/".
        EXPECT_EQ(got ? got->string() : std::string(), c.resolved) << c.sub;
    }
}

TEST(FileTypeDataPath, MediaTypes) {
    // Case does not matter and only the last extension counts, so "x.tar.gz" goes by "gz". A dot
    // in a directory name, a trailing dot and an unknown extension all end in the octet-stream
    // fallback.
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
    // A line break inside the value would end the Content-Type line and begin another header.
    EXPECT_FALSE(isUsableMediaType("text/plain\r\nX-Injected: 1"));
    EXPECT_FALSE(isUsableMediaType(std::string("a\0b", 3)));
    // DEL is a control character above the printable range, so a test for codes below 0x20 alone
    // would let it through.
    EXPECT_FALSE(isUsableMediaType("a\x7f"));
}

// Puts secret.txt beside files/, one step above what the route serves, so a single ".." that got
// through would reach a real file. The server is not started here, because each test starts it
// after its own preparations.
class FileTypeRoute : public InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        tmp_.write("secret.txt", "secret");
        tmp_.write("files/report.csv", "a,b\n1,2\n");
        tmp_.write("files/sub/inner.txt", "inner");
        tmp_.write("files/noext", "raw");
        tmp_.write("files/empty.dat", "");
        // A pipe exists and its owner may read it, so only its kind can cause the 404. Opening one
        // for reading normally blocks until a writer comes. If it cannot be made, the test body
        // does not run.
        ASSERT_EQ(mkfifo((tmp_ / "files" / "pipe").c_str(), 0600), 0);
    }
};

// Every refusal expects the same body, so a path outside the directory, a subdirectory, a pipe and
// a missing file look alike to the client. An unusable media_type is no refusal: the file is still
// served, under the type of its name.
TEST_F(FileTypeRoute, ServesRegularFilesInsideTheDirectoryOnly) {
    interface_->start();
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
        // Without --path-as-is curl would fold the dot segments itself, and the server would never
        // see them.
        HttpAnswer answer = curl({"--path-as-is", url(c.path)});
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.header("content-type"), c.contentType) << c.path;
        EXPECT_EQ(answer.headerCount("x-injected"), 0u) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
    }
    // The empty body in the table does not show that a length was sent, so the header is checked
    // separately.
    HttpAnswer empty = curl({url("/filetypedata/empty.dat")});
    EXPECT_EQ(empty.header("content-length"), "0");
}

// Peak resident memory of this process in KiB.
long peakResidentKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The server runs inside this process, so its own peak shows whether the file was held in memory.
// curl is a child process and its memory does not count.
TEST_F(FileTypeRoute, LargeFilesAreStreamedNotHeldInMemory) {
    constexpr off_t size = 256L * 1024 * 1024;
    const std::filesystem::path big = tmp_ / "files" / "big.bin";
    {
        // Only creates the file, since truncate needs an existing one; the block closes the stream
        // before the size is set.
        std::ofstream out(big);
    }
    ASSERT_EQ(truncate(big.c_str(), size), 0);  // sparse: costs no disk
    interface_->start();

    // Forget the peak so far ("5" resets it), then download.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peakResidentKib();
    fw::ChildResult result = fw::runChild(
        "/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url("/filetypedata/big.bin")});
    // curl prints the status and the bytes received, so "200 268435456" proves that the whole file
    // arrived.
    EXPECT_EQ(result.output, "200 " + std::to_string(size));
    // The limit is 64 MiB in KiB, a quarter of the file: enough room for ordinary buffers, too
    // little for a full copy.
    EXPECT_LT(peakResidentKib() - before, 64 * 1024) << "the answer grew the process by its file's size";

    // The access line carries no file content.
    ASSERT_TRUE(testing::eventually([&] { return !accessLines().empty(); }));
    // Compared from " GET" to the end of the line, so anything added after the status would fail;
    // what stands before it is left out.
    EXPECT_EQ(accessLines().back().substr(accessLines().back().find(" GET")), " GET[/filetypedata/big.bin]  ==> 200  ");
}

// Whether the route exists is settled when the server starts, not on each request: a directory
// made later is served only after a stop and a new start.
TEST_F(FileTypeRoute, NoRouteWhenTheDirectoryIsMissingAtStart) {
    interface_->fileTypeDataDirectory = (tmp_ / "later").string();
    interface_->start();
    tmp_.write("later/x.txt", "x");
    EXPECT_EQ(curl({url("/filetypedata/x.txt")}).body, invalidUrlBody());
    interface_->stop();
    interface_->start();  // a new server reads the directory again
    EXPECT_EQ(curl({url("/filetypedata/x.txt")}).body, "x");
    interface_->stop();

    // An empty setting also means no route, even though report.csv exists in the fixture's
    // directory.
    interface_->fileTypeDataDirectory.clear();
    interface_->start();
    EXPECT_EQ(curl({url("/filetypedata/report.csv")}).status, 404);
}

}  // namespace
}  // namespace quor::core::interface
