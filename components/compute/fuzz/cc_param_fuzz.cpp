// The compute collector's parameter, a JSON text an HTTP client sent.
//
// Input: the parameter text. Reading must either succeed, with 1 to 999 expressions each
// compiled, with triggers and an out-column, and variables whose three names are unique, or fail
// with one error row of the table and nothing compiled left behind (the context's release is
// run by the sanitizers' leak check). Nothing may throw.
#include <cstdint>
#include <string>

#include "collector_compute.h"
#include "fuzz_check.h"

using namespace corvantaquor::component::standard::compute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool globals = eci_exp_gvar_desc() != nullptr || eci_exp_gvar_init(nullptr) == 0;
    FUZZ_CHECK(globals);
    const std::string text(reinterpret_cast<const char*>(data), size);
    static int column;
    const ColumnCreator create = [](const std::string&, QUOR_DATA_TYPE type) -> QUOR_OUTCOLUMN {
        return type.type == 0 ? nullptr : &column;  // the framework's refusal of type 0, say
    };
    _Context context;
    ConfigFailure failure;
    if (read_configuration(text.c_str(), context, create, failure)) {
        FUZZ_CHECK(failure.index == -1);
        FUZZ_CHECK(!context.variables.empty());
        FUZZ_CHECK(!context.expressions.empty() && context.expressions.size() <= EXPRESSION_COUNT_MAX);
        for (const _Expression& x : context.expressions) {
            FUZZ_CHECK(x.eciexp != nullptr);
            FUZZ_CHECK(!x.triggers.empty());
            FUZZ_CHECK(context.outcolumns.count(x.output_name) == 1);
        }
    } else {
        FUZZ_CHECK(failure.index >= CC_PARAMETER_PARSE_ERROR && failure.index <= CC_VARIABLE_NOT_UNIQUE_ERROR);
        FUZZ_CHECK(failure.index != CC_COMPUTE_ERROR && failure.index != CC_OUTCOLUMN_INSERT_ERROR);
    }
    return 0;
}
