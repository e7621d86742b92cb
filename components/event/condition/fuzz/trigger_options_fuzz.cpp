// The window option string built from a condition expression that an HTTP client wrote.
//
// Input: the first byte's low bits pick the trigger type, the rest is the expression (NUL bytes
// included). The builder must either refuse the expression or give a string that the engine's
// own option reader splits into exactly NCF_COND, holding the whole expression, and NCF_CBFLG=a
// (NCF_CBFLG=a alone for anytime): no expression may add or change a window key.
#include <eci_pkval.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "trigger_condition.h"

using namespace corvantaquor::component::standard::event;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    TriggerCondition condition;
    condition.type = static_cast<TriggerType>(data[0] % 5);
    condition.expression.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string options;
    try {
        options = trigger_window_options(condition);
    } catch (const ExpressionQuoteError&) {
        const std::string& e = condition.expression;
        const bool unquotable = e.find('\'') != std::string::npos && e.find('"') != std::string::npos &&
                                (e.find('{') != std::string::npos || e.find('}') != std::string::npos);
        FUZZ_CHECK(condition.type != TriggerType::anytime);
        FUZZ_CHECK(unquotable || e.find('\0') != std::string::npos || e.size() > WINDOW_EXPRESSION_MAX);
        return 0;
    }
    FUZZ_CHECK(std::strlen(options.c_str()) == options.size());
    ecipkval_t* list = eci_pkval_create(options.c_str());
    FUZZ_CHECK(list != nullptr);
    int conditions = 0, flags = 0, others = 0;
    for (const ecipkval_t* p = list; p != nullptr; p = p->next) {
        if (std::strcmp(p->name, "NCF_COND") == 0) {
            ++conditions;
            FUZZ_CHECK(condition.expression == p->value);
        } else if (std::strcmp(p->name, "NCF_CBFLG") == 0) {
            ++flags;
            FUZZ_CHECK(std::strcmp(p->value, "a") == 0);
        } else {
            ++others;
        }
    }
    eci_pkval_destroy(list);
    FUZZ_CHECK(others == 0 && flags == 1);
    FUZZ_CHECK(conditions == (condition.type == TriggerType::anytime ? 0 : 1));
    return 0;
}
