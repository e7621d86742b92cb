// Evaluations per second of compiled expressions against a plain C++
// lambda computing the same thing (the limit no interpreter reaches):
// a unit conversion (value expression) and an alarm condition. After the
// Google Benchmark runs, the ratio of the two is printed per workload.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "eci_exp.h"

namespace {

// The variable names in these four strings are the keys that var() looks up by exact spelling, and
// each string has a lambda below computing the same result. Changing a formula means changing its
// lambda, its var() calls and the code that feeds it inputs.
const char *kConversion = "(raw - 32) * 5 / 9.0 + offset";
const char *kCondition = "temp > 20.5 and state is not null or count % 7 = 3";
const char *kScale = "x * 0.1 + 273.15";
const char *kAlarm = "x > 10 and y < 5";


// Walks the expression's linked list of references and aborts on an unknown name, so callers use
// the result without a null check. The callers look each variable up once, before timing starts,
// and then reuse the pointer for every evaluation.
ecivar_t *var(eciexpr_t *e, const char *name)
{
    for (ecivref_t *r = e->refs; r != nullptr; r = r->next)
        if (strcmp(r->var->name, name) == 0) return r->var;
    abort();
}

// The type tag and the union member are written together, because the value is held in a different
// member for each type.
void set_int(ecivar_t *v, int64_t x)
{
    v->val.type = ECI_EXP_T_INT;
    v->val.w.i = x;
}

void set_double(ecivar_t *v, double x)
{
    v->val.type = ECI_EXP_T_DOUBLE;
    v->val.w.d = x;
}

// Only raw changes between calls, cycling through 0 to 1023; offset keeps the value set
// beforehand. The result is read as a double with no check of its type, so the formula has to
// yield one. With i = 32 and offset 0.25 it gives 0 * 5 / 9.0 + 0.25 = 0.25.
double run_conversion(eciexpr_t *e, ecivar_t *raw, int64_t i)
{
    set_int(raw, i & 1023);
    ecival_t *v;
    if (eci_exp_code_run_expr(e, &v) != 0) abort();
    return v->w.d;
}

// The masked temp repeats every 64 calls and passes 20.5 for 21 to 63, while count takes i
// unmasked. With a non-null state, i = 21 is true through temp, and i = 3 is true only through 3 %
// 7 = 3.
int run_condition(eciexpr_t *e, ecivar_t *temp, ecivar_t *count, int64_t i)
{
    set_double(temp, (double)(i & 63));
    set_int(count, i);
    int t;
    if (eci_exp_code_run_cond(e, &t) != 0) abort();
    return t;
}

double run_scale(eciexpr_t *e, ecivar_t *x, int64_t i)
{
    set_double(x, (double)(i & 1023));
    ecival_t *v;
    if (eci_exp_code_run_expr(e, &v) != 0) abort();
    return v->w.d;
}

// x takes the low five bits of i and y the next four, so y steps once every 32 calls and the pairs
// repeat after 512. For example i = 43 gives x = 11, y = 1, which is true; i = 171 gives x = 11, y
// = 5, which is false.
int run_alarm(eciexpr_t *e, ecivar_t *x, ecivar_t *y, int64_t i)
{
    set_int(x, i & 31);
    set_int(y, (i >> 5) & 15);
    int t;
    if (eci_exp_code_run_cond(e, &t) != 0) abort();
    return t;
}

const auto kScaleLambda = [](double x) { return x * 0.1 + 273.15; };
const auto kAlarmLambda = [](int64_t x, int64_t y) { return x > 10 && y < 5; };
// The subtraction and multiplication stay in integers, and the cast comes just before the
// division.
const auto kConvLambda = [](int64_t raw, double offset) { return (double)((raw - 32) * 5) / 9.0 + offset; };
const auto kCondLambda = [](double temp, bool state_null, int64_t count) {
    return (temp > 20.5 && !state_null) || count % 7 == 3;
};

void BM_ExpConversion(benchmark::State &state)
{
    eciexpr_t *e = eci_exp_expr_create(kConversion, nullptr, 0, nullptr);
    ecivar_t *raw = var(e, "raw");
    set_double(var(e, "offset"), 0.25);
    int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(run_conversion(e, raw, i++));
    // One evaluation per iteration, so the reported items per second are evaluations per second.
    state.SetItemsProcessed(state.iterations());
    eci_exp_expr_dispose(e);
}
BENCHMARK(BM_ExpConversion);

void BM_LambdaConversion(benchmark::State &state)
{
    int64_t i = 0;
    double offset = 0.25;
    // Hides the constant from the optimizer, which could otherwise fold it into the lambda and
    // make the baseline cheaper.
    benchmark::DoNotOptimize(offset);
    for (auto _ : state) benchmark::DoNotOptimize(kConvLambda(i++ & 1023, offset));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LambdaConversion);

void BM_ExpCondition(benchmark::State &state)
{
    eciexpr_t *e = eci_exp_expr_create(kCondition, nullptr, 0, nullptr);
    ecivar_t *temp = var(e, "temp"), *count = var(e, "count");
    // Any integer makes "state is not null" hold, matching state_null = false on the lambda side.
    set_int(var(e, "state"), 1);
    int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(run_condition(e, temp, count, i++));
    state.SetItemsProcessed(state.iterations());
    eci_exp_expr_dispose(e);
}
BENCHMARK(BM_ExpCondition);

void BM_LambdaCondition(benchmark::State &state)
{
    int64_t i = 0;
    bool state_null = false;
    benchmark::DoNotOptimize(state_null);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kCondLambda((double)(i & 63), state_null, i));
        // Incremented on its own because i appears twice in the call above.
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LambdaCondition);

void BM_ExpScale(benchmark::State &state)
{
    eciexpr_t *e = eci_exp_expr_create(kScale, nullptr, 0, nullptr);
    ecivar_t *x = var(e, "x");
    int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(run_scale(e, x, i++));
    state.SetItemsProcessed(state.iterations());
    eci_exp_expr_dispose(e);
}
BENCHMARK(BM_ExpScale);

void BM_ExpAlarm(benchmark::State &state)
{
    eciexpr_t *e = eci_exp_expr_create(kAlarm, nullptr, 0, nullptr);
    ecivar_t *x = var(e, "x"), *y = var(e, "y");
    int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(run_alarm(e, x, y, i++));
    state.SetItemsProcessed(state.iterations());
    eci_exp_expr_dispose(e);
}
BENCHMARK(BM_ExpAlarm);

/* Nanoseconds per call of f over n calls. */
template <typename F>
double ns_per_call(F f, int64_t n)
{
    // The clock is read only outside the loop, so its cost is spread over n calls; loop overhead
    // stays in the figure. n must be above zero, being the divisor.
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < n; i++) f(i);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)n;
}

// Times each expression and its lambda over the same i from 0 to 1,999,999, then divides the first
// by the second: 30 ns against 2 ns would print a ratio of 15.
void print_ratios()
{
    const int64_t n = 2000000;
    eciexpr_t *c = eci_exp_expr_create(kConversion, nullptr, 0, nullptr);
    ecivar_t *raw = var(c, "raw");
    set_double(var(c, "offset"), 0.25);
    eciexpr_t *k = eci_exp_expr_create(kCondition, nullptr, 0, nullptr);
    ecivar_t *temp = var(k, "temp"), *count = var(k, "count");
    set_int(var(k, "state"), 1);
    double offset = 0.25;
    bool state_null = false;
    benchmark::DoNotOptimize(offset);
    benchmark::DoNotOptimize(state_null);
    double ec = ns_per_call([&](int64_t i) { benchmark::DoNotOptimize(run_conversion(c, raw, i)); }, n);
    // The run_ helpers mask i themselves, so the mask is repeated here to give the lambda
    // identical inputs; the two must change together.
    double lc = ns_per_call([&](int64_t i) { benchmark::DoNotOptimize(kConvLambda(i & 1023, offset)); }, n);
    double ek = ns_per_call([&](int64_t i) { benchmark::DoNotOptimize(run_condition(k, temp, count, i)); }, n);
    double lk = ns_per_call([&](int64_t i) { benchmark::DoNotOptimize(kCondLambda((double)(i & 63), state_null, i)); }, n);
    printf("conversion: expression %.1f ns, lambda %.2f ns, ratio %.1f\n", ec, lc, ec / lc);
    printf("condition:  expression %.1f ns, lambda %.2f ns, ratio %.1f\n", ek, lk, ek / lk);
    eci_exp_expr_dispose(c);
    eci_exp_expr_dispose(k);

    // The two shapes a compute formula and a window condition usually take.
    eciexpr_t *s = eci_exp_expr_create(kScale, nullptr, 0, nullptr);
    ecivar_t *sx = var(s, "x");
    eciexpr_t *a = eci_exp_expr_create(kAlarm, nullptr, 0, nullptr);
    ecivar_t *ax = var(a, "x"), *ay = var(a, "y");
    double es = ns_per_call([&](int64_t i) { benchmark::DoNotOptimize(run_scale(s, sx, i)); }, n);
    double ls = ns_per_call([&](int64_t i) { benchmark::DoNotOptimize(kScaleLambda((double)(i & 1023))); }, n);
    double ea = ns_per_call([&](int64_t i) { benchmark::DoNotOptimize(run_alarm(a, ax, ay, i)); }, n);
    double la = ns_per_call([&](int64_t i) { benchmark::DoNotOptimize(kAlarmLambda(i & 31, (i >> 5) & 15)); }, n);
    printf("scale:      expression %.1f ns, lambda %.2f ns, ratio %.1f\n", es, ls, es / ls);
    printf("alarm:      expression %.1f ns, lambda %.2f ns, ratio %.1f\n", ea, la, ea / la);
    eci_exp_expr_dispose(s);
    eci_exp_expr_dispose(a);
}

} // namespace

int main(int argc, char **argv)
{
    // Takes the library's own flags out of argv, and has to run before the benchmarks do.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Does its own timing, so the ratios cover all four workloads even when a filter leaves out
    // some benchmarks.
    print_ratios();
    return 0;
}
