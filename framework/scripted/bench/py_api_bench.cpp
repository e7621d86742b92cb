// The scripted interface's hot paths beside what a component would use instead, in one run on
// one database:
//
//   fillseq_insert_single_value  insert_single_value from a Python loop into an int64 low
//                                column of a scripted instance, beside quor_outcolumn_insert_ts
//                                of a native instance into a column of the same kind (target:
//                                within 3x of its time per value).
//   readseq_in_port_reader       read_from_in_port_reader over three columns behind a flowlink,
//                                every value counted from Python, beside a pure-Python walker
//                                that unpacks the same records with struct into the same classes
//                                (its time includes the native reads that fetch its bytes;
//                                target: the interface at least as fast).
//
// Figures are the best of several rounds; a round that loses a value fails the run.
//
//   quorframework_py_api_bench [--tiny]
#include "py_object.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../../../core/foundation/tests/test_dir.h"
#include "component_framework.h"
#include "component_instance_c.h"
#include "component_instance_py.h"
#include "database.h"
#include "database_corvanta.h"
#include "in_port_reader.h"
#include "quorframework.h"

namespace {

using namespace quor::core;
using time::QuorTime;
using Clock = std::chrono::steady_clock;

// The two ids are the keys under which main registers its types and later asks for instances: this
// one for the native plugin, the next for the Python probe.
const fw::BaseId PLUGIN_BASE(std::string("7d3f0c2e-4b1a-4c8e-9f00-0123456789ab"));
const fw::BaseId PROBE_BASE(std::string("3a7b5c1d-2e4f-4a60-8b71-c2d3e4f50617"));
// With both constants a window holds WINDOW / STEP = 1000 samples of a column, so 3000 values when
// three columns are read.
constexpr int64_t STEP = 1'000;        // ns between a column's samples
constexpr int64_t WINDOW = 1'000'000;  // 1 ms windows

// Ends the process with status 1 from wherever it is called. It never returns, so callers use a
// pointer or result straight after testing it. A pending Python exception is printed below the
// message.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::exit(1);
}

// The Python side: the insert loop and the struct walker, run in __main__.
const char* SCRIPT = R"(
import struct, time
from corvantavelkrin.component.base import QuorRecordData, QuorRecord, QuorWindowData

def insert_loop(api, name, n, t0, step):
    column = api.create_column(1, name, 5, 0, None)
    insert = api.insert_single_value
    begin = time.perf_counter()
    for i in range(n):
        insert(column, i, t0 + i * step)
    return time.perf_counter() - begin

# What a component does with a window: look at every entry's value.
def count(window):
    seen = 0
    for record in window.records:
        for entry in record.data:
            if entry.value is not None:
                seen += 1
    return seen

# The floor of any per-value call from Python: the same loop calling a C builtin that takes
# three arguments and does nothing with them.
def call_floor(n, t0, step):
    column = object()
    begin = time.perf_counter()
    for i in range(n):
        slice(column, i, t0 + i * step)
    return time.perf_counter() - begin

def read_loop(api, start, end, total):
    reader = api.open_in_port_reader(1, start)
    seen = 0
    begin = time.perf_counter()
    while seen < total:
        window = api.read_from_in_port_reader(reader, end)
        if window is None:
            break
        seen += count(window)
    seconds = time.perf_counter() - begin
    api.close_in_port_reader(reader)
    return seconds, seen

HEADER = struct.Struct('<BxHIQ')
ENTRY = struct.Struct('<HHIQ')
FORMATS = {4: struct.Struct('<i'), 5: struct.Struct('<q'), 11: struct.Struct('<d')}

def walk(chunks, in_columns):
    formats = [FORMATS[c.data_type] for c in in_columns]
    seen = 0
    begin = time.perf_counter()
    for buffer, start, end, window_id, event in chunks:
        records = []
        position = 0
        size = len(buffer)
        while position < size:
            record_type, entries, record_size, timestamp = HEADER.unpack_from(buffer, position)
            offsets = struct.unpack_from('<%dI' % entries, buffer, position + 16)
            data = []
            for offset in offsets:
                if offset == 0:
                    data.append(QuorRecordData(None, in_columns[0], 0, 0))
                    continue
                index, stat_type, data_size, _ = ENTRY.unpack_from(buffer, position + offset)
                value = formats[index].unpack_from(buffer, position + offset + 16)[0] if data_size else None
                data.append(QuorRecordData(value, in_columns[index], stat_type, data_size))
            records.append(QuorRecord(record_type, timestamp, data, entries))
            position += record_size
        seen += count(QuorWindowData(start, end, window_id, records, in_columns, event))
    return time.perf_counter() - begin, seen
)";

// The reference is borrowed, so callers pass it straight on and never wrap it in a QuorPyObject,
// which would release it. The script's functions are found here because PyRun_SimpleString runs
// its text in __main__.
PyObject* mainModule() { return PyImport_AddModule("__main__"); }

// Returns a new reference that the caller owns; both callers wrap it in a QuorPyObject. The Python
// lock must be held.
PyObject* apiOf(fw::ComponentInstancePy& instance) {
    PyObject* api = PyObject_GetAttrString(instance.getComponentObject(), "_api");
    if (api == nullptr) fail("no interface object");
    return api;
}

// Times one round of native inserts and returns seconds. The round number goes into the column
// name ("native0", "native1"), so every round fills a column of its own. Creating the column stays
// outside the timed span, as it does in the script's insert_loop.
double nativeInsertRound(fw::ComponentInstanceC& instance, int round, int64_t count) {
    QUOR_DATA_TYPE type{QUOR_TYPE_INT64, 0};
    QUOR_COLUMN_OPTIONS options{column_type_low, 0, 0, 0, 0};
    // The temporary string behind c_str() lives until the end of this whole statement, so the name
    // is valid during the call.
    QUOR_OUTCOLUMN column =
        quor_outport_create_column(instance.getHandle(), 1, ("native" + std::to_string(round)).c_str(), type, options);
    if (column == nullptr) fail("native column creation failed");
    const int64_t t0 = QuorTime::now().nanoseconds();
    auto begin = Clock::now();
    // The loop counter is itself the int64 value, passed by address, so its type has to match the
    // column's. Timestamps rise by STEP from t0: 200,000 inserts span 0.2 s of column time,
    // however long the loop takes.
    for (int64_t i = 0; i < count; ++i)
        if (!quor_outcolumn_insert_ts(column, &i, static_cast<quor_time_t>(t0 + i * STEP))) fail("native insert failed");
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The scripted twin of nativeInsertRound, with the same values, count and timestamp step. The
// seconds come from perf_counter inside insert_loop, so the call into Python, the column's
// creation and the check afterwards are not counted.
double scriptedInsertRound(fw::ComponentInstancePy& instance, int round, int64_t count) {
    // Declared before the Python objects so that it is destroyed after them: their references are
    // dropped while the lock is still held.
    fw::PyLock lock;
    fw::QuorPyObject api(apiOf(instance));
    fw::QuorPyObject result(PyObject_CallMethod(mainModule(), "insert_loop", "(OsLLL)", api.get(),
                                                ("scripted" + std::to_string(round)).c_str(), count,
                                                QuorTime::now().nanoseconds(), STEP));
    if (!result) fail("scripted inserts failed");
    // The loop inserts 0 to count - 1, so the column's last value must be count - 1, which is 1999
    // in a tiny run. The list's size is tested first because values[0] must exist before it is
    // read.
    db::Column column = instance.getOutPort(1).getColumn("scripted" + std::to_string(round));
    db::ColumnValueList last = column.getLastValue();
    if (last.values.size() != 1 || *static_cast<const int64_t*>(last.values[0].data) != count - 1)
        fail("scripted inserts lost values");
    return PyFloat_AsDouble(result.get());
}

// Seconds of the two ways of reading the same data, either for one round or as the best over
// several.
struct ReadRound {
    double interfaceSeconds, walkerSeconds;
};

// Reads everything between t0 and end twice, first through the scripted interface and then with
// the struct walker. Each side has to count exactly total values, so a fast but incomplete read
// cannot pass as a good figure.
ReadRound readRound(fw::ComponentInstancePy& dest, int64_t t0, QuorTime end, uint64_t total) {
    ReadRound r{};
    fw::PyLock lock;
    fw::QuorPyObject api(apiOf(dest));
    {
        // The script opens its reader at t0 before it starts its clock, and stops once it has seen
        // total values or gets None. The block drops the result before the walker's part begins.
        fw::QuorPyObject result(PyObject_CallMethod(mainModule(), "read_loop", "(OLLK)", api.get(), t0,
                                                    end.nanoseconds(), static_cast<unsigned long long>(total)));
        if (!result) fail("scripted reads failed");
        r.interfaceSeconds = PyFloat_AsDouble(PyTuple_GetItem(result.get(), 0));
        if (PyLong_AsUnsignedLongLong(PyTuple_GetItem(result.get(), 1)) != total) fail("the interface lost values");
    }
    // The walker's bytes come from the same in-port through a native reader; that read counts.
    fw::QuorPyObject chunks(PyList_New(0));
    // This span covers the native reads and also the packing of their bytes into Python tuples,
    // since the walker could not start without them.
    auto begin = Clock::now();
    {
        auto reader = dest.getInPort(1).getInPortReader(QuorTime(t0), 0);
        // One data object serves all reads. That works because "y#" below copies the bytes into a
        // new Python object before the next read refills the buffer.
        fw::InPortReaderData data;
        while (reader->read(data, end)) {
            // The order of the fields must match the tuple that walk unpacks: buffer, start, end,
            // window id, event number.
            fw::QuorPyObject chunk(Py_BuildValue("(y#LLKK)", reinterpret_cast<const char*>(data.buffer.data()),
                                                 static_cast<Py_ssize_t>(data.size),
                                                 data.timeRangeBegin.nanoseconds(), data.timeRangeEnd.nanoseconds(),
                                                 static_cast<unsigned long long>(data.windowId),
                                                 static_cast<unsigned long long>(data.eventNumber)));
            // The list takes a reference of its own, so the chunk may drop its reference at the
            // end of each turn.
            if (!chunk || PyList_Append(chunks.get(), chunk.get()) != 0) fail("no chunk");
        }
    }
    double fetchSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // The walker looks up formats and columns by the index stored in each entry, so it needs the
    // port's column list. If that call fails, walk is skipped and the null result leads to fail,
    // which prints the pending Python error.
    fw::QuorPyObject columns(PyObject_CallMethod(api.get(), "get_inport_columns", "(i)", 1));
    fw::QuorPyObject result(columns ? PyObject_CallMethod(mainModule(), "walk", "(OO)", chunks.get(), columns.get())
                                    : nullptr);
    if (!result) fail("the walker failed");
    if (PyLong_AsUnsignedLongLong(PyTuple_GetItem(result.get(), 1)) != total) fail("the walker lost values");
    // The walker's time is the fetch measured here plus the seconds that walk measured itself.
    r.walkerSeconds = fetchSeconds + PyFloat_AsDouble(PyTuple_GetItem(result.get(), 0));
    return r;
}

}  // namespace

// Sets up a database and both component types, times inserts, then links a source to the scripted
// instance and times reads. The ratios are printed beside their targets but not enforced: the
// status is 0 even when a target is missed.
int main(int argc, char** argv) {
    bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    // A tiny run makes 3 insert rounds of 2,000 values and one read round; a full run makes 15 of
    // 200,000 and 5 read rounds.
    const int64_t inserts = tiny ? 2'000 : 200'000;
    const int64_t perColumn = tiny ? 2'000 : 50'000;
    const int rounds = tiny ? 1 : 5;
    // Declared first, so the directory object outlives the locals below that use the database
    // files in it.
    quor::core::testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    // The first argument grows with the larger sample count: 200,000 / 10 + 100 = 20,100 in a full
    // run and 300 in a tiny one.
    database->setKeepTimes(std::max(inserts, perColumn) / 10 + 100, 100000, 100000, 100000);
    auto framework = fw::ComponentFramework::getFramework();
    framework->setDatabase(database);
    framework->addComponentPathForPython({QUOR_BENCH_PYTHON_DIR, QUOR_PYCOMPONENT_BASE_ZIP});
    for (auto [id, type, target] : {std::tuple{PLUGIN_BASE, fw::CompType::Native, std::string(QUOR_BENCH_PLUGIN)},
                                    std::tuple{PROBE_BASE, fw::CompType::Python,
                                               std::string("quor_test_components.probe")}}) {
        auto info = std::make_unique<fw::ComponentInfo>();
        info->id = id;
        info->type = type;
        info->target = target;
        framework->addComponentInfo(std::move(info));
    }
    {
        // The lock is held just for this block. The script imports the component base classes as
        // it loads, so it runs after the Python paths were added.
        fw::PyLock lock;
        if (PyRun_SimpleString(SCRIPT) != 0) fail("the bench script did not load");
    }
    // The cast gives null when the created instance is of another kind, which the check below
    // catches for both.
    auto native = std::dynamic_pointer_cast<fw::ComponentInstanceC>(
        framework->createComponentInstance(PLUGIN_BASE, fw::FrameworkId("native")));
    auto scripted = std::dynamic_pointer_cast<fw::ComponentInstancePy>(
        framework->createComponentInstance(PROBE_BASE, fw::FrameworkId("scripted")));
    if (!native || !scripted) fail("instances not made");

    // Starting from 1e30 lets the first round always replace the value. Native and scripted rounds
    // alternate, so a slow spell of the machine tends to hit both sides.
    double bestNative = 1e30, bestScripted = 1e30;
    for (int r = 0; r < 3 * rounds; ++r) {
        bestNative = std::min(bestNative, nativeInsertRound(*native, r, inserts));
        bestScripted = std::min(bestScripted, scriptedInsertRound(*scripted, r, inserts));
    }
    // The cost of a Python loop with a three-argument call that stores nothing. It is measured
    // with the same count and step, so it can be subtracted from the scripted time.
    double floor = 1e30;
    {
        fw::PyLock lock;
        for (int r = 0; r < 3 * rounds; ++r) {
            fw::QuorPyObject seconds(PyObject_CallMethod(mainModule(), "call_floor", "(LLL)",
                                                         static_cast<long long>(inserts),
                                                         static_cast<long long>(QuorTime::now().nanoseconds()),
                                                         static_cast<long long>(STEP)));
            if (!seconds) fail("the call floor failed");
            floor = std::min(floor, PyFloat_AsDouble(seconds.get()));
        }
    }
    // Seconds become rates here: 200,000 inserts in 0.1 s print as 2,000,000 ops/s and 0.5 us/op.
    double n = static_cast<double>(inserts);
    std::printf("fillseq_quor_insert_ts        %10.0f ops/s  %8.3f us/op\n", n / bestNative, 1e6 * bestNative / n);
    std::printf("fillseq_insert_single_value   %10.0f ops/s  %8.3f us/op\n", n / bestScripted, 1e6 * bestScripted / n);
    std::printf("python_call_floor             %10.0f ops/s  %8.3f us/op\n", n / floor, 1e6 * floor / n);
    std::printf("ratio scripted / native time  %10.3f  (target at most 3)\n", bestScripted / bestNative);
    // What the interface adds beyond Python's own loop and call. With 0.05 s scripted, 0.02 s
    // floor and 0.015 s native, the plain ratio is 3.333 and this one 2.000.
    std::printf("ratio (scripted - floor) / native %6.3f\n", (bestScripted - floor) / bestNative);

    // Three columns of a source behind a flowlink into the reading instance, 1-ms windows.
    auto source = std::dynamic_pointer_cast<fw::ComponentInstancePy>(
        framework->createComponentInstance(PROBE_BASE, fw::FrameworkId("source")));
    source->setName("src");
    fw::ComponentOutPort& out = source->getOutPort(1);
    // The walker picks its struct format by data type, so a column of another type here also needs
    // an entry in the script's FORMATS.
    std::vector<db::Column> columns = {out.createColumn("i", static_cast<uint8_t>(db::DataType::Int32), 0, {}),
                                       out.createColumn("d", static_cast<uint8_t>(db::DataType::Double), 0, {}),
                                       out.createColumn("l", static_cast<uint8_t>(db::DataType::Int64), 0, {})};
    auto flowlink = framework->createFlowlink();
    framework->linkFlowlinkSource(flowlink, source, 1);
    framework->linkFlowlinkDestination(flowlink, scripted, 1);
    fw::InPortSetting setting;
    // The window is set before the first reader is opened; both ways of reading go through this
    // same in-port.
    setting.window = db::TumblingWindow{std::chrono::nanoseconds(WINDOW)};
    scripted->getInPort(1).setInPortSetting(setting);
    // Rounds now down to a whole window and goes back 1000 windows, one second. A clock of
    // 5,000,123,456 ns gives (5000 - 1000) * 1,000,000 = 4,000,000,000. A full run's samples cover
    // 50 ms, so they all lie in the past.
    const int64_t t0 = (QuorTime::now().nanoseconds() / WINDOW - 1000) * WINDOW;
    // All three columns get a value at the same timestamp in each step, so no entry is missing and
    // the expected total is exactly three per step.
    for (int64_t i = 0; i < perColumn; ++i) {
        QuorTime t(t0 + i * STEP);
        int32_t a = static_cast<int32_t>(i);
        double b = static_cast<double>(i) * 0.5;
        int64_t c = -i;
        columns[0].insertSingleValue(&a, t);
        columns[1].insertSingleValue(&b, t);
        columns[2].insertSingleValue(&c, t);
    }
    // Two windows beyond the samples, so the last filled window lies wholly before the end. In a
    // full run the samples fill 50 windows and end is 52 windows after t0.
    QuorTime end(t0 + perColumn * STEP + 2 * WINDOW);
    const uint64_t total = 3 * static_cast<uint64_t>(perColumn);
    // Each round opens new readers at t0 and so reads the same data again. The two minimums are
    // taken separately and may come from different rounds.
    ReadRound best{1e30, 1e30};
    for (int r = 0; r < rounds; ++r) {
        ReadRound round = readRound(*scripted, t0, end, total);
        best.interfaceSeconds = std::min(best.interfaceSeconds, round.interfaceSeconds);
        best.walkerSeconds = std::min(best.walkerSeconds, round.walkerSeconds);
    }
    double samples = static_cast<double>(total);
    std::printf("readseq_python_struct_walker  %10.0f values/s  %8.3f us/value\n", samples / best.walkerSeconds,
                1e6 * best.walkerSeconds / samples);
    std::printf("readseq_in_port_reader        %10.0f values/s  %8.3f us/value\n", samples / best.interfaceSeconds,
                1e6 * best.interfaceSeconds / samples);
    // Above 1 the interface is the faster one: 0.3 s for the walker and 0.2 s for the interface
    // print 1.500.
    std::printf("ratio walker / interface time %10.3f  (target at least 1)\n",
                best.walkerSeconds / best.interfaceSeconds);
    framework->deleteComponentInstance(source->getId());
    framework->deleteComponentInstance(scripted->getId());
    framework->deleteComponentInstance(native->getId());
    return 0;
}
