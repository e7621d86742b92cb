// The live value routes as a client sees them over 127.0.0.1: refusals answered before any
// stream starts, a stream catching up from an offset with each value in its four chunks, a
// stream whose source is deleted ending with a closed chunked body, and the stream admission:
// with every slot taken the interface still answers and one more stream gets 503, and streams
// their clients dropped while idle give their workers back.
//
// The clients are Python scripts reading the raw chunked body from a socket, so that each
// chunk the server wrote is seen as written; each script drives its whole scenario (and any
// request it must make while its stream is open) and prints what it saw as JSON.
#include <gtest/gtest.h>

#include "component_instance.h"
#include "component_out_port.h"
#include "event_stream.h"
#include "flowlink.h"
#include "interface_fixture.h"
#include "route_test_support.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::HttpAnswer;
using testing::isApiError;

constexpr int64_t SECOND = 1'000'000'000;

// Opens a stream over a raw socket and reads its chunks. Arguments: port, target, the number
// of non-null values to wait for, and what to do then: "close" (leave), or "DELETE <target>"
// (make that request on another connection, then read on to the end of the body).
const char* const STREAM_READER = R"PY(
import http.client, json, socket, sys

port, target, want, action = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]

def call(method, path):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
    c.request(method, path)
    r = c.getresponse()
    r.read()
    c.close()
    return r.status

s = socket.create_connection(('127.0.0.1', port), timeout=60)
s.sendall(('GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' % target).encode())
f = s.makefile('rb')
out = {'status': int(f.readline().split()[1]), 'headers': {}, 'chunks': [], 'ended': False, 'cut': False}
while True:
    line = f.readline().decode().rstrip('\r\n')
    if not line:
        break
    name, value = line.split(':', 1)
    out['headers'][name.strip().lower()] = value.strip()
if out['headers'].get('transfer-encoding') != 'chunked':
    out['body'] = f.read(int(out['headers'].get('content-length', '0'))).decode()
else:
    values, pending = 0, False
    while True:
        line = f.readline()
        if not line:
            out['cut'] = True
            break
        size = int(line.split(b';')[0], 16)
        if size == 0:
            f.readline()
            out['ended'] = True
            break
        chunk = f.read(size)
        f.readline()
        out['chunks'].append(chunk.decode('utf-8'))
        if chunk.startswith(b'{'):
            pending = json.loads(chunk)['value'] is not None
        elif chunk == b'\n\n' and pending:  # a value's event is complete
            pending = False
            values += 1
            if values == want:
                if action == 'close':
                    break
                out['deleted'] = call(action.split(' ')[0], action.split(' ')[1])
print(json.dumps(out))
)PY";

// Takes count streams of the target and keeps them open while it asks "/ping", replaces and
// reads a flowlink's filter, and asks for one stream more; then leaves them all.
const char* const SLOT_FILLER = R"PY(
import http.client, json, socket, sys

port, count, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def open_stream():
    s = socket.create_connection(('127.0.0.1', port), timeout=60)
    s.sendall(('GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' % target).encode())
    f = s.makefile('rb')
    status = int(f.readline().split()[1])
    headers = {}
    while True:
        line = f.readline().decode().rstrip('\r\n')
        if not line:
            break
        name, value = line.split(':', 1)
        headers[name.strip().lower()] = value.strip()
    return s, f, status, headers

def call(method, path, body=None):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
    c.request(method, path, body=body, headers={'Content-Type': 'application/json'})
    r = c.getresponse()
    answer = {'status': r.status, 'body': r.read().decode()}
    c.close()
    return answer

streams = [open_stream() for _ in range(count)]
out = {'streams': [s[2] for s in streams]}
out['ping'] = call('GET', '/ping')
out['filter_put'] = call('PUT', '/flowlinks/fl/filter', '[{"pass": true, "target": {"data_name": "a.*"}}]')
out['filter_get'] = call('GET', '/flowlinks/fl/filter')
s, f, status, headers = open_stream()
out['extra'] = {'status': status, 'content_type': headers.get('content-type', ''),
                'body': f.read(int(headers.get('content-length', '0'))).decode()}
print(json.dumps(out))
)PY";

class StreamRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        interface_->start();
    }
    HttpAnswer call(const std::string& method, const std::string& path) {
        return testing::call(interface_->port, method, path);
    }
    // An instance src<n> whose out-port 1 links to in-port 1 of dst<n> by the flowlink fl<n>,
    // with the int64 column "a" on that out-port.
    db::Column linkedSource(const std::string& n) {
        auto source = create("src" + n);
        auto destination = create("dst" + n);
        auto flowlink = framework_->createFlowlink(fw::FrameworkId("fl" + n));
        framework_->linkFlowlinkSource(flowlink, source, 1);
        framework_->linkFlowlinkDestination(flowlink, destination, 1);
        return source->getOutPort(1).createColumn("a", static_cast<uint8_t>(db::DataType::Int64), 0, {});
    }
    static void insert(const db::Column& column, int64_t value, time::QuorTime at) {
        ASSERT_GT(column.insertSingleValue(&value, at), 0u);
    }
    json readStream(const std::string& target, int want, const std::string& action) {
        std::string printed = testing::python(
            STREAM_READER, {std::to_string(interface_->port), target, std::to_string(want), action});
        json out = json::parse(printed, nullptr, false);
        EXPECT_FALSE(out.is_discarded()) << printed;
        return out.is_discarded() ? json::object() : out;
    }
    // The events of a stream's chunks, each checked to be its four pieces; the values' JSON.
    static std::vector<json> eventsOf(const json& chunks) {
        std::vector<json> events;
        EXPECT_EQ(chunks.size() % 4, 0u) << chunks.dump();
        for (std::size_t i = 0; i + 3 < chunks.size(); i += 4) {
            EXPECT_EQ(chunks[i], "event: data\n");
            EXPECT_EQ(chunks[i + 1], "data: ");
            EXPECT_EQ(chunks[i + 3], "\n\n");
            const std::string text = chunks[i + 2].get<std::string>();
            json value = json::parse(text);
            EXPECT_EQ(text, value.dump());  // compact
            events.push_back(value);
        }
        return events;
    }
    static std::vector<json> nonNull(const std::vector<json>& events) {
        std::vector<json> out;
        for (const json& e : events)
            if (!e.at("value").is_null()) out.push_back(e);
        return out;
    }
};

TEST_F(StreamRoutes, RefusalsComeBeforeAnyStream) {
    linkedSource("");
    using Args = std::optional<std::vector<std::string>>;
    const std::string out = "/components/src/outport/1/data/stream";
    const struct {
        std::string path;
        int status;
        ErrorId error;
        Args args;
    } cases[] = {
        {out + "?thinning_interval=9", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE, Args({"thinning_interval"})},
        {out + "?thinning_interval=10001", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE, Args({"thinning_interval"})},
        {out + "?thinning_interval=fast", 400, ErrorId::API_INVALID_QUERY_PARAMETER, Args({"thinning_interval"})},
        {out + "?delay=999", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE, Args({"delay"})},
        {out + "?delay=60001", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE, Args({"delay"})},
        {out + "?offset=120001", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE, Args({"offset"})},
        {out + "?offset=-1", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE, Args({"offset"})},
        // The first bad parameter decides.
        {out + "?offset=-1&delay=1&thinning_interval=9", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE,
         Args({"thinning_interval"})},
        {out + "?pattern=(", 500, ErrorId::API_UNKNOWN_ERROR, std::nullopt},
        // The sources.
        {"/components/nobody/outport/1/data/stream", 404, ErrorId::API_INSTANCE_NOT_FOUND, Args({"nobody"})},
        {"/components/nobody/inport/1/data/stream", 404, ErrorId::API_INSTANCE_NOT_FOUND, Args({"nobody"})},
        {"/components/src/outport/3/data/stream", 404, ErrorId::API_INSTANCE_LACKS_PORT, Args({"src", "3"})},
        {"/components/dst/inport/3/data/stream", 404, ErrorId::API_INSTANCE_LACKS_PORT, Args({"dst", "3"})},
        {"/flowlinks/nofl/data/stream", 404, ErrorId::API_INSTANCE_NOT_FOUND, Args({"nofl"})},
        // A port above 255 is no port of the instance, never one that wraps round to 0 or 1;
        // it is refused before the query is read.
        {"/components/src/outport/256/data/stream", 404, ErrorId::API_INSTANCE_LACKS_PORT, Args({"src", "256"})},
        {"/components/dst/inport/257/data/stream?delay=1", 404, ErrorId::API_INSTANCE_LACKS_PORT,
         Args({"dst", "257"})},
        {"/components/src/outport/99999999999/data/stream", 500, ErrorId::API_UNKNOWN_ERROR, Args({"stoi"})},
    };
    for (const auto& c : cases) EXPECT_TRUE(isApiError(call("GET", c.path), c.status, c.error, c.args)) << c.path;
    EXPECT_EQ(interface_->openEventStreams(), 0u);  // no slot kept by a refusal
}

// An offset reaches back before the request: the past windows follow one another at once, each
// value as one event of four chunks, texts in UTF-8.
TEST_F(StreamRoutes, CatchingUpFromAnOffset) {
    db::Column a = linkedSource("");
    db::Column s = create("text")->getOutPort(1).createColumn("s", static_cast<uint8_t>(db::DataType::String), 0, {});
    const time::QuorTime now = time::QuorTime::now();
    insert(a, 7, now - 50 * SECOND);
    insert(a, 8, now - 30 * SECOND);
    const std::string greeting = "gr\xc3\xbc\xc3\x9f" "e";
    ASSERT_GT(s.insertSingleValue(greeting.c_str(), now - 30 * SECOND), 0u);

    json out = readStream("/components/src/outport/1/data/stream?offset=60000&thinning_interval=10000&delay=1000", 2,
                          "close");
    EXPECT_EQ(out.value("status", 0), 200);
    EXPECT_EQ(out["headers"].value("content-type", ""), "text/event-stream");
    EXPECT_EQ(out["headers"].value("transfer-encoding", ""), "chunked");
    std::vector<json> values = nonNull(eventsOf(out["chunks"]));
    ASSERT_EQ(values.size(), 2u) << out.dump();
    EXPECT_EQ(values[0].at("value"), 7);
    EXPECT_EQ(values[0].at("timestamp"), (now - 50 * SECOND).nanoseconds());
    EXPECT_EQ(values[0].at("name"), "a");
    EXPECT_EQ(values[0].at("data_type"), "int64");
    EXPECT_EQ(values[1].at("value"), 8);

    // The other instance's text column through a selector of names and types.
    json text = readStream("/components/text/outport/1/data/stream?offset=60000&thinning_interval=10000&delay=1000"
                           "&pattern=s&types=string",
                           1, "close");
    std::vector<json> texts = nonNull(eventsOf(text["chunks"]));
    ASSERT_EQ(texts.size(), 1u) << text.dump();
    EXPECT_EQ(texts[0].at("value"), greeting);
    EXPECT_NE(text["chunks"].dump(-1, ' ', false).find(greeting), std::string::npos);  // not escaped
    EXPECT_TRUE(testing::eventually([&] { return interface_->openEventStreams() == 0; }));
}

// Each kind of source deleted while its stream is open: the stream ends at its next window with
// a closed chunked body, the cause in the log at INFO, the access line with 200, the slot free.
TEST_F(StreamRoutes, ASourceDeletedWhileStreamingEndsTheBody) {
    const struct {
        std::string n;
        std::string target;
        std::string deletion;
        std::string cause;
    } cases[] = {
        {"1", "/components/src1/outport/1/data/stream", "/components/src1", "instance not found:src1"},
        {"2", "/components/dst2/inport/1/data/stream", "/components/dst2", "instance not found:dst2"},
        {"3", "/flowlinks/fl3/data/stream", "/flowlinks/fl3", "flowlink not found:fl3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        db::Column a = linkedSource(c.n);
        insert(a, 5, time::QuorTime::now() - 25 * SECOND);
        const std::string target = c.target + "?offset=30000&thinning_interval=10000&delay=1000";
        json out = readStream(target, 1, "DELETE " + c.deletion);
        EXPECT_EQ(out.value("status", 0), 200);
        EXPECT_EQ(out.value("deleted", 0), 204);
        EXPECT_TRUE(out.value("ended", false)) << out.dump();
        EXPECT_FALSE(out.value("cut", true));
        std::vector<json> values = nonNull(eventsOf(out["chunks"]));
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(values[0].at("value"), 5);

        EXPECT_TRUE(testing::eventually([&] { return interface_->openEventStreams() == 0; }));
        EXPECT_TRUE(testing::eventually([&] {
            for (const std::string& line : accessLines())
                if (line.find("GET[" + target + "]") != std::string::npos && line.find(" ==> 200 ") != std::string::npos)
                    return true;
            return false;
        }));
        std::string log = quor::core::testing::readFile(tmp_ / "log" / LOG_FILE_NAME);
        std::size_t at = log.find(c.cause);
        ASSERT_NE(at, std::string::npos) << log;
        const std::size_t begin = log.rfind('\n', at) + 1;  // npos + 1 is 0
        const std::string line = log.substr(begin, log.find('\n', at) - begin);
        EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
    }
}

// Every slot taken by idle streams (no column matches, so nothing is ever written): the control
// interface still answers, also a change that takes the control lock exclusively, and one more
// stream is refused 503. When the clients leave, the server sees it at the streams' next steps
// and every slot and worker comes back: the same again succeeds.
TEST_F(StreamRoutes, StreamsNeverStarveTheInterface) {
    linkedSource("");
    const std::size_t limit = interface_->eventStreamLimit();
    EXPECT_EQ(limit, interface_->workerCount() - MIN_FREE_WORKERS);
    const std::string target = "/components/src/outport/1/data/stream?pattern=none";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string printed =
            testing::python(SLOT_FILLER, {std::to_string(interface_->port), std::to_string(limit), target});
        json out = json::parse(printed, nullptr, false);
        ASSERT_FALSE(out.is_discarded()) << printed;
        EXPECT_EQ(out["streams"], json(std::vector<int>(limit, 200)));
        EXPECT_EQ(out["ping"]["status"], 200);
        EXPECT_EQ(out["filter_put"]["status"], 200) << out["filter_put"].dump();
        EXPECT_EQ(out["filter_get"]["status"], 200);
        EXPECT_EQ(out["filter_get"]["body"], out["filter_put"]["body"]);

        HttpAnswer extra;
        extra.status = out["extra"]["status"].get<int>();
        extra.headers.emplace("content-type", out["extra"]["content_type"].get<std::string>());
        extra.body = out["extra"]["body"].get<std::string>();
        EXPECT_TRUE(isApiError(extra, 503, ErrorId::API_ERROR_OCCURRED_ON_SERVER_SIDE,
                               std::vector<std::string>{"open event streams", std::to_string(limit)}));

        // The clients are gone; their streams notice at their next step.
        EXPECT_TRUE(testing::eventually([&] { return interface_->openEventStreams() == 0; }));
    }
}

}  // namespace
}  // namespace quor::core::interface
