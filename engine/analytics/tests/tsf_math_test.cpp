// Special functions and distributions against reference values computed
// offline to 50 digits, the fixed results outside each function's domain,
// the inverses' failure results, the combinatorics and the linear solver.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdint.h>

#include <string.h>

#include <thread>
#include <utility>
#include <vector>

#include "error_test_util.h"
#include "tsf_lib.h"
#include "tsf_math.h"

namespace {

// The call is already evaluated when a table row is built; its text is kept only for the failure
// message.
struct Ref {
    const char *call;
    double got;
    double want;
};

// Relative agreement; the reference values are exact to the digits shown.
void ExpectClose(const Ref &r, double rtol)
{
    // With an expected 0 there is nothing to divide by, so the absolute error is used. A NaN
    // result makes the error NaN, and the comparison below then fails, as it should.
    double err = r.want == 0 ? fabs(r.got) : fabs(r.got - r.want) / fabs(r.want);
    EXPECT_LE(err, rtol) << r.call << " = " << r.got << ", want " << r.want;
}

TEST(SpecialFunctions, ReferenceValues)
{
    // Several distributions appear with both tails, because one minus the other is not good
    // enough: for fdtrc(3, 7, 100) = 4.13e-6, rounding next to 1 costs up to 5.5e-17, which is
    // 1.3e-11 of the result and beyond the tolerance. Some rows can be checked by hand: beta(2, 3)
    // = 1! * 2! / 4! = 1/12, and smirnov(1, 0.3) = 1 - 0.3.
    const Ref refs[] = {
        {"gam(5)", tsf_math_gam(5), 2.4e+1},
        {"gam(0.5)", tsf_math_gam(0.5), 1.772453850905516},
        {"gam(4.75)", tsf_math_gam(4.75), 1.658620653922594e+1},
        {"gam(30.5)", tsf_math_gam(30.5), 4.8226969334909086e+31},
        {"gam(170.25)", tsf_math_gam(170.25), 1.540656022718819e+305},
        {"gam(-0.5)", tsf_math_gam(-0.5), -3.5449077018110321},
        {"gam(-2.5)", tsf_math_gam(-2.5), -9.4530872048294188e-1},
        {"gam(1e-8)", tsf_math_gam(1e-8), 9.9999999422784345e+7},
        {"lgam(0.5)", tsf_math_lgam(0.5), 5.7236494292470009e-1},
        {"lgam(3.5)", tsf_math_lgam(3.5), 1.2009736023470742},
        {"lgam(100.25)", tsf_math_lgam(100.25), 3.6028455963776423e+2},
        {"lgam(1e6)", tsf_math_lgam(1e6), 1.2815504569147612e+7},
        {"lgam(-2.5)", tsf_math_lgam(-2.5), -5.6243716497674051e-2},
        {"lgam(-10.75)", tsf_math_lgam(-10.75), -1.5403074503504817e+1},
        {"lgam(1e-8)", tsf_math_lgam(1e-8), 1.8420680738180209e+1},
        {"beta(0.5, 0.5)", tsf_math_beta(0.5, 0.5), 3.1415926535897932},
        {"beta(2, 3)", tsf_math_beta(2, 3), 8.3333333333333333e-2},
        {"beta(0.1, 40)", tsf_math_beta(0.1, 40), 6.5860478245822535},
        {"beta(30, 45.5)", tsf_math_beta(30, 45.5), 5.497697020530859e-23},
        {"beta(200, 1000)", tsf_math_beta(200, 1000), 2.9981711633547591e-236},
        {"beta(-0.5, 2.25)", tsf_math_beta(-0.5, 2.25), -4.3700959238201997},
        {"lbeta(0.5, 3)", tsf_math_lbeta(0.5, 3), 6.4538521137571172e-2},
        {"lbeta(25, 40)", tsf_math_lbeta(25, 40), -4.375170982388542e+1},
        {"lbeta(3, 5000)", tsf_math_lbeta(3, 5000), -2.485903229371276e+1},
        {"lbeta(2000, 3000.5)", tsf_math_lbeta(2000, 3000.5), -3.3679398116317377e+3},
        {"igam(0.5, 0.1)", tsf_math_igam(0.5, 0.1), 3.4527915398142297e-1},
        {"igam(1, 2)", tsf_math_igam(1, 2), 8.6466471676338731e-1},
        {"igam(3, 0.5)", tsf_math_igam(3, 0.5), 1.4387677966970687e-2},
        {"igam(7.5, 20)", tsf_math_igam(7.5, 20), 9.9954650186489777e-1},
        {"igam(50, 40)", tsf_math_igam(50, 40), 7.0335066659394954e-2},
        {"igam(100, 1)", tsf_math_igam(100, 1), 3.9812808189568544e-159},
        {"igam(1000, 1100)", tsf_math_igam(1000, 1100), 9.9894067674607002e-1},
        {"igam(0.01, 0.001)", tsf_math_igam(0.01, 0.001), 9.3857065252612899e-1},
        {"igamc(0.5, 0.1)", tsf_math_igamc(0.5, 0.1), 6.5472084601857703e-1},
        {"igamc(2, 30)", tsf_math_igamc(2, 30), 2.9008631203404541e-12},
        {"igamc(12.5, 10)", tsf_math_igamc(12.5, 10), 7.4682530601653695e-1},
        {"igamc(50, 70)", tsf_math_igamc(50, 70), 5.1405024585058939e-3},
        {"igamc(500, 400)", tsf_math_igamc(500, 400), 9.9999918906189212e-1},
        {"incbet(0.5, 0.5, 0.2)", tsf_math_incbet(0.5, 0.5, 0.2), 2.9516723530086655e-1},
        {"incbet(2, 3, 0.4)", tsf_math_incbet(2, 3, 0.4), 5.248e-1},
        {"incbet(5, 1.5, 0.99)", tsf_math_incbet(5, 1.5, 0.99), 9.9119081669414062e-1},
        {"incbet(0.2, 8, 0.001)", tsf_math_incbet(0.2, 8, 0.001), 4.1000961859563573e-1},
        {"incbet(30, 20, 0.5)", tsf_math_incbet(30, 20, 0.5), 7.6203885980739017e-2},
        {"incbet(40, 12, 1e-5)", tsf_math_incbet(40, 12, 1e-5), 4.7620906134714303e-190},
        {"incbet(100, 300, 0.3)", tsf_math_incbet(100, 300, 0.3), 9.8740019697177375e-1},
        {"incbet(2.5, 700, 0.001)", tsf_math_incbet(2.5, 700, 0.001), 7.5927586009590585e-2},
        {"ndtr(0)", tsf_math_ndtr(0), 5.0e-1},
        {"ndtr(-1)", tsf_math_ndtr(-1), 1.5865525393145705e-1},
        {"ndtr(1.5)", tsf_math_ndtr(1.5), 9.3319279873114193e-1},
        {"ndtr(-6)", tsf_math_ndtr(-6), 9.8658764503769814e-10},
        {"ndtr(-20)", tsf_math_ndtr(-20), 2.7536241186062337e-89},
        {"ndtr(-37.5)", tsf_math_ndtr(-37.5), 4.6053530095819548e-308},
        {"ndtr(8)", tsf_math_ndtr(8), 9.9999999999999938e-1},
        {"erf(0.5)", tsf_math_erf(0.5), 5.2049987781304654e-1},
        {"erf(-1.25)", tsf_math_erf(-1.25), -9.2290012825645823e-1},
        {"erf(3)", tsf_math_erf(3), 9.9997790950300141e-1},
        {"erf(-4)", tsf_math_erf(-4), -9.999999845827421e-1},
        {"erfc(0.5)", tsf_math_erfc(0.5), 4.7950012218695346e-1},
        {"erfc(3)", tsf_math_erfc(3), 2.2090496998585441e-5},
        {"erfc(10)", tsf_math_erfc(10), 2.0884875837625448e-45},
        {"erfc(-1)", tsf_math_erfc(-1), 1.8427007929497149},
        {"stdtr(1, -3)", tsf_math_stdtr(1, -3), 1.0241638234956673e-1},
        {"stdtr(3, 0.5)", tsf_math_stdtr(3, 0.5), 6.742760175759245e-1},
        {"stdtr(10, -2.228)", tsf_math_stdtr(10, -2.228), 2.5005885908555691e-2},
        {"stdtr(30, 1e-3)", tsf_math_stdtr(30, 1e-3), 5.0039563211675745e-1},
        {"stdtr(200, -4)", tsf_math_stdtr(200, -4), 4.4565476092967193e-5},
        {"stdtr(5, -1e8)", tsf_math_stdtr(5, -1e8), 9.4901672455623506e-40},
        {"chdtr(1, 3.841458820694124)", tsf_math_chdtr(1, 3.841458820694124), 9.4999999999999994e-1},
        {"chdtrc(1, 3.841458820694124)", tsf_math_chdtrc(1, 3.841458820694124), 5.0000000000000058e-2},
        {"chdtr(4, 2)", tsf_math_chdtr(4, 2), 2.6424111765711536e-1},
        {"chdtrc(4, 2)", tsf_math_chdtrc(4, 2), 7.3575888234288464e-1},
        {"chdtr(10, 25)", tsf_math_chdtr(10, 25), 9.9465449451286594e-1},
        {"chdtrc(10, 25)", tsf_math_chdtrc(10, 25), 5.3455054871340643e-3},
        {"chdtr(3, 0.01)", tsf_math_chdtr(3, 0.01), 2.6516505865560983e-4},
        {"chdtrc(3, 0.01)", tsf_math_chdtrc(3, 0.01), 9.9973483494134439e-1},
        {"pdtr(0, 1.5)", tsf_math_pdtr(0, 1.5), 2.2313016014842983e-1},
        {"pdtrc(0, 1.5)", tsf_math_pdtrc(0, 1.5), 7.7686983985157017e-1},
        {"pdtr(3, 2)", tsf_math_pdtr(3, 2), 8.5712346049854705e-1},
        {"pdtrc(3, 2)", tsf_math_pdtrc(3, 2), 1.4287653950145295e-1},
        {"pdtr(10, 25)", tsf_math_pdtr(10, 25), 5.8646162975308076e-4},
        {"pdtrc(10, 25)", tsf_math_pdtrc(10, 25), 9.9941353837024692e-1},
        {"fdtr(5, 10, 3.33)", tsf_math_fdtr(5, 10, 3.33), 9.501687242027787e-1},
        {"fdtrc(5, 10, 3.33)", tsf_math_fdtrc(5, 10, 3.33), 4.9831275797221304e-2},
        {"fdtr(1, 1, 0.5)", tsf_math_fdtr(1, 1, 0.5), 3.9182655203060727e-1},
        {"fdtrc(1, 1, 0.5)", tsf_math_fdtrc(1, 1, 0.5), 6.0817344796939273e-1},
        {"fdtr(20, 50, 0.01)", tsf_math_fdtr(20, 50, 0.01), 1.2110228668789098e-16},
        {"fdtrc(20, 50, 0.01)", tsf_math_fdtrc(20, 50, 0.01), 9.9999999999999988e-1},
        {"fdtr(3, 7, 100)", tsf_math_fdtr(3, 7, 100), 9.9999586957789862e-1},
        {"fdtrc(3, 7, 100)", tsf_math_fdtrc(3, 7, 100), 4.1304221013833551e-6},
        {"gdtr(2, 3, 1.5)", tsf_math_gdtr(2, 3, 1.5), 5.7680991887315648e-1},
        {"gdtrc(2, 3, 1.5)", tsf_math_gdtrc(2, 3, 1.5), 4.2319008112684352e-1},
        {"gdtr(0.5, 10, 4)", tsf_math_gdtr(0.5, 10, 4), 4.6498075017263808e-5},
        {"gdtrc(0.5, 10, 4)", tsf_math_gdtrc(0.5, 10, 4), 9.9995350192498274e-1},
        {"smirnov(1, 0.3)", tsf_math_smirnov(1, 0.3), 7.0e-1},
        {"smirnov(5, 0.2)", tsf_math_smirnov(5, 0.2), 5.8528e-1},
        {"smirnov(20, 0.1)", tsf_math_smirnov(20, 0.1), 6.2907101888496294e-1},
        {"smirnov(100, 0.05)", tsf_math_smirnov(100, 0.05), 5.8714533808053373e-1},
        {"smirnov(1012, 0.02)", tsf_math_smirnov(1012, 0.02), 4.3918809241305288e-1},
        {"smirnov(2000, 0.03)", tsf_math_smirnov(2000, 0.03), 2.6773982498367111e-2},
        {"kolmogorov(0.3)", tsf_math_kolmogorov(0.3), 9.9999069419866543e-1},
        {"kolmogorov(0.8)", tsf_math_kolmogorov(0.8), 5.4414241157419815e-1},
        {"kolmogorov(1.36)", tsf_math_kolmogorov(1.36), 4.948587675537791e-2},
        {"kolmogorov(2.5)", tsf_math_kolmogorov(2.5), 7.4533063441573416e-6},
    };
    // Being relative, the bound asks for the same number of digits from igam(100, 1), near 4e-159,
    // as from values near 1.
    for (const Ref &r : refs) ExpectClose(r, 1e-12);
}

// Each inverse against the exact root for its (double) argument.
TEST(SpecialFunctions, InverseReferenceValues)
{
    // The tail that p means differs between functions. ndtri, stdtri and incbi invert the lower
    // tail, so ndtri(0.975) is +1.96. igami, chdtri and fdtri invert the upper one, so chdtri(1,
    // 0.05) is 3.84; smirnovi and kolmogi invert functions that fall from 1 to 0. pdtri returns
    // the mean at which pdtr reaches p: for k = 0 that is exp(-m) = 0.5, so m = ln 2.
    const Ref refs[] = {
        {"igami(0.5, 0.3)", tsf_math_igami(0.5, 0.3), 5.3709708542879267e-1},
        {"igami(3, 0.05)", tsf_math_igami(3, 0.05), 6.2957936218719897},
        {"igami(10, 0.999)", tsf_math_igami(10, 0.999), 2.9605203727437596},
        {"igami(0.05, 1e-300)", tsf_math_igami(0.05, 1e-300), 6.8160702731455832e+2},
        {"igami(200, 0.5)", tsf_math_igami(200, 0.5), 1.9966676561246567e+2},
        {"incbi(0.5, 0.5, 0.1)", tsf_math_incbi(0.5, 0.5, 0.1), 2.4471741852423214e-2},
        {"incbi(2, 3, 0.7)", tsf_math_incbi(2, 3, 0.7), 5.084047548725844e-1},
        {"incbi(20, 30, 1e-20)", tsf_math_incbi(20, 30, 1e-20), 2.191289672615784e-2},
        {"incbi(0.3, 4, 0.999)", tsf_math_incbi(0.3, 4, 0.999), 7.1344370151520709e-1},
        {"incbi(100, 300, 0.5)", tsf_math_incbi(100, 300, 0.5), 2.4958300010779973e-1},
        {"ndtri(0.975)", tsf_math_ndtri(0.975), 1.9599639845400542},
        {"ndtri(0.3)", tsf_math_ndtri(0.3), -5.2440051270804078e-1},
        {"ndtri(1e-10)", tsf_math_ndtri(1e-10), -6.3613409024040562},
        {"ndtri(1e-300)", tsf_math_ndtri(1e-300), -3.7047096299361199e+1},
        {"stdtri(1, 0.9)", tsf_math_stdtri(1, 0.9), 3.0776835371752534},
        {"stdtri(10, 0.025)", tsf_math_stdtri(10, 0.025), -2.2281388519862747},
        {"stdtri(30, 0.45)", tsf_math_stdtri(30, 0.45), -1.2672961313207359e-1},
        {"stdtri(4, 1e-12)", tsf_math_stdtri(4, 1e-12), -1.3160727465592565e+3},
        {"chdtri(1, 0.05)", tsf_math_chdtri(1, 0.05), 3.841458820694126},
        {"chdtri(5, 0.5)", tsf_math_chdtri(5, 0.5), 4.3514601910955273},
        {"chdtri(40, 1e-6)", tsf_math_chdtri(40, 1e-6), 9.7652957415063023e+1},
        {"pdtri(0, 0.5)", tsf_math_pdtri(0, 0.5), 6.9314718055994531e-1},
        {"pdtri(4, 0.1)", tsf_math_pdtri(4, 0.1), 7.9935895860526304},
        {"fdtri(5, 10, 0.05)", tsf_math_fdtri(5, 10, 0.05), 3.325834530413012},
        {"fdtri(2, 20, 0.9)", tsf_math_fdtri(2, 20, 0.9), 1.0591751203291322e-1},
        {"fdtri(1, 1, 0.5)", tsf_math_fdtri(1, 1, 0.5), 1.0},
        {"smirnovi(1, 0.05)", tsf_math_smirnovi(1, 0.05), 9.5e-1},
        {"smirnovi(10, 0.1)", tsf_math_smirnovi(10, 0.1), 3.2260155962627953e-1},
        {"smirnovi(100, 0.01)", tsf_math_smirnovi(100, 0.01), 1.4986798620592911e-1},
        {"smirnovi(500, 0.5)", tsf_math_smirnovi(500, 0.5), 2.6000257013972259e-2},
        {"kolmogi(0.05)", tsf_math_kolmogi(0.05), 1.3580986393225506},
        {"kolmogi(0.5)", tsf_math_kolmogi(0.5), 8.2757355518990769e-1},
        {"kolmogi(0.9999)", tsf_math_kolmogi(0.9999), 3.3139265921729155e-1},
        {"kolmogi(1e-20)", tsf_math_kolmogi(1e-20), 4.8345035443383873},
    };
    // The root itself is compared, not p after a round trip, which would hide an error wherever
    // the function is flat.
    for (const Ref &r : refs) ExpectClose(r, 1e-12);
}

// The fixed result of each function outside its domain. NaN results must
// be the library's own quiet NaN.
TEST(SpecialFunctions, DomainResults)
{
    // Three kinds of special result are told apart. TSF_MAXNUM stands in for some infinite
    // answers, such as ndtri(1), while lgam gives a true infinity at its poles and on overflow:
    // lgam(3e305) would be about 3e305 * 702 = 2.1e308, above the largest double.
    const double nan = NAN, inf = INFINITY, maxnum = TSF_MAXNUM;
    // Most refusals here are a plain 0, which a caller cannot tell from a real result: stdtri(10,
    // 0.5) is 0 because the median is 0, stdtri(0, 0.9) because there are no degrees of freedom.
    const Ref cases[] = {
        {"gam(0)", tsf_math_gam(0), nan},
        {"gam(-2)", tsf_math_gam(-2), nan},
        {"gam(-inf)", tsf_math_gam(-inf), nan},
        {"gam(inf)", tsf_math_gam(inf), inf},
        {"gam(nan)", tsf_math_gam(nan), nan},
        {"lgam(-2)", tsf_math_lgam(-2), inf},
        {"lgam(0)", tsf_math_lgam(0), inf},
        {"lgam(-inf)", tsf_math_lgam(-inf), inf},
        {"lgam(3e305)", tsf_math_lgam(3e305), inf},
        {"beta(-1, 2)", tsf_math_beta(-1, 2), maxnum},
        {"beta(2, 0)", tsf_math_beta(2, 0), maxnum},
        {"lbeta(-3, 0.5)", tsf_math_lbeta(-3, 0.5), maxnum},
        {"igam(0, 1)", tsf_math_igam(0, 1), 0},
        {"igam(1, -1)", tsf_math_igam(1, -1), 0},
        {"igamc(-1, 1)", tsf_math_igamc(-1, 1), 1},
        {"igamc(2, 0)", tsf_math_igamc(2, 0), 1},
        {"igamc(2, inf)", tsf_math_igamc(2, inf), 0},
        {"incbet(0, 1, 0.5)", tsf_math_incbet(0, 1, 0.5), 0},
        {"incbet(1, -1, 0.5)", tsf_math_incbet(1, -1, 0.5), 0},
        {"incbet(2, 3, 0)", tsf_math_incbet(2, 3, 0), 0},
        {"incbet(2, 3, 1.5)", tsf_math_incbet(2, 3, 1.5), 0},
        {"incbet(2, 3, 1)", tsf_math_incbet(2, 3, 1), 1},
        {"incbi(2, 3, 0)", tsf_math_incbi(2, 3, 0), 0},
        {"incbi(2, 3, -1)", tsf_math_incbi(2, 3, -1), 0},
        {"incbi(2, 3, 1)", tsf_math_incbi(2, 3, 1), 1},
        {"ndtri(0)", tsf_math_ndtri(0), -maxnum},
        {"ndtri(1)", tsf_math_ndtri(1), maxnum},
        {"ndtri(0.5)", tsf_math_ndtri(0.5), 0},
        {"erfc(30)", tsf_math_erfc(30), 0},
        {"erfc(-30)", tsf_math_erfc(-30), 2},
        {"stdtr(0, 1)", tsf_math_stdtr(0, 1), 0},
        {"stdtr(10, 0)", tsf_math_stdtr(10, 0), 0.5},
        {"stdtri(10, 0.5)", tsf_math_stdtri(10, 0.5), 0},
        {"stdtri(0, 0.9)", tsf_math_stdtri(0, 0.9), 0},
        {"stdtri(5, 0)", tsf_math_stdtri(5, 0), 0},
        {"stdtri(5, 1)", tsf_math_stdtri(5, 1), 0},
        {"stdtri(1, 5e-324)", tsf_math_stdtri(1, 4.9406564584124654e-324), -maxnum},
        {"chdtrc(2, 0)", tsf_math_chdtrc(2, 0), 1},
        {"chdtr(2, -1)", tsf_math_chdtr(2, -1), 0},
        {"chdtrc(2, -1)", tsf_math_chdtrc(2, -1), 0},
        {"chdtr(0, 1)", tsf_math_chdtr(0, 1), 0},
        {"chdtri(2, -0.1)", tsf_math_chdtri(2, -0.1), 0},
        {"chdtri(2, 1.1)", tsf_math_chdtri(2, 1.1), 0},
        {"chdtri(0, 0.5)", tsf_math_chdtri(0, 0.5), 0},
        {"chdtri(3, 1)", tsf_math_chdtri(3, 1), 0},
        {"pdtr(-1, 1)", tsf_math_pdtr(-1, 1), 0},
        {"pdtr(2, 0)", tsf_math_pdtr(2, 0), 0},
        {"pdtrc(-1, 1)", tsf_math_pdtrc(-1, 1), 0},
        {"pdtri(-1, 0.5)", tsf_math_pdtri(-1, 0.5), 0},
        {"pdtri(2, 1)", tsf_math_pdtri(2, 1), 0},
        {"pdtri(2, -0.5)", tsf_math_pdtri(2, -0.5), 0},
        {"fdtr(0, 1, 1)", tsf_math_fdtr(0, 1, 1), 0},
        {"fdtrc(1, 0, 1)", tsf_math_fdtrc(1, 0, 1), 0},
        {"fdtr(1, 1, -1)", tsf_math_fdtr(1, 1, -1), 0},
        {"fdtri(0, 1, 0.5)", tsf_math_fdtri(0, 1, 0.5), 0},
        {"fdtri(1, 1, 0)", tsf_math_fdtri(1, 1, 0), 0},
        {"fdtri(1, 1, 1.5)", tsf_math_fdtri(1, 1, 1.5), 0},
        {"fdtri(3, 4, 1)", tsf_math_fdtri(3, 4, 1), 0},
        {"gdtr(1, 1, -1)", tsf_math_gdtr(1, 1, -1), 0},
        {"gdtrc(1, 1, -1)", tsf_math_gdtrc(1, 1, -1), 0},
        {"smirnov(0, 0.5)", tsf_math_smirnov(0, 0.5), -1},
        {"smirnov(5, -0.1)", tsf_math_smirnov(5, -0.1), -1},
        {"smirnov(5, 1.1)", tsf_math_smirnov(5, 1.1), -1},
        {"smirnov(5, 0)", tsf_math_smirnov(5, 0), 1},
        {"smirnov(5, 1)", tsf_math_smirnov(5, 1), 0},
        {"kolmogorov(0)", tsf_math_kolmogorov(0), 1},
        {"kolmogorov(1e-17)", tsf_math_kolmogorov(1e-17), 1},
        {"smirnovi(0, 0.5)", tsf_math_smirnovi(0, 0.5), 0},
        {"smirnovi(5, 0)", tsf_math_smirnovi(5, 0), 0},
        {"smirnovi(5, 1.5)", tsf_math_smirnovi(5, 1.5), 0},
        {"smirnovi(5, nan)", tsf_math_smirnovi(5, nan), 0},
        {"kolmogi(0)", tsf_math_kolmogi(0), 0},
        {"kolmogi(1.5)", tsf_math_kolmogi(1.5), 0},
        {"kolmogi(nan)", tsf_math_kolmogi(nan), 0},
    };
    for (const Ref &c : cases) {
        // NaN is not equal even to itself, so it needs a separate check, made on the bits.
        if (isnan(c.want)) {
            uint64_t bits;
            // Copying the bytes reads the representation without converting the value or breaking
            // aliasing rules.
            memcpy(&bits, &c.got, sizeof bits);
            // Sign bit clear, exponent all ones, and only the top fraction bit set. A NaN with its
            // sign bit set, as x86 arithmetic yields for 0 / 0, would not pass.
            EXPECT_EQ(0x7ff8000000000000ULL, bits) << c.call;
        } else {
            // Exact on purpose: these results are constants, and infinities compare equal to
            // themselves.
            EXPECT_EQ(c.want, c.got) << c.call;
        }
    }
}

// Arguments whose roots sit where the functions flatten out or underflow:
// each inverse must come back (a wandering iteration would hang the test)
// with either its failure result 0 or a root that reproduces p.
TEST(SpecialFunctions, KolmogorovInversesAlwaysReturn)
{
    // The extremes are 1 - 2^-53, the largest double below 1, and 4.94e-324, the smallest above 0;
    // 1e-310 is subnormal, so it carries fewer digits.
    const double ps[] = {1 - 1e-15, 1 - 0x1p-53, 1e-300, 1e-310, 4.9406564584124654e-324, 0.999, 1e-12};
    for (double p : ps) {
        double y = tsf_math_kolmogi(p);
        // A 0 is the failure result, so there is no root to check.
        if (y != 0) {
            // The allowance is mostly relative for large p and absolute for small: about 1e-6 at p
            // = 0.999, but 1e-9 at p = 1e-300, where it only shows that the function is tiny too.
            EXPECT_NEAR(p, tsf_math_kolmogorov(y), 1e-9 + 1e-6 * p) << "kolmogi(" << p << ")";
        }
        for (int n : {1, 3, 50, 1000}) {
            double e = tsf_math_smirnovi(n, p);
            // At 1e-300 and below the round trip is left out; the range check that follows still
            // applies to these roots.
            if (e != 0 && p > 1e-250) {
                EXPECT_NEAR(p, tsf_math_smirnov(n, e), 1e-9 + 1e-6 * p) << "smirnovi(" << n << ", " << p << ")";
            }
            // The lower bound includes the failure result 0. A NaN would fail both comparisons.
            EXPECT_GE(e, 0);
            EXPECT_LE(e, 1);
        }
    }
}

// The far tails keep their relative precision: a one-sided Kolmogorov-Smirnov
// inverse whose sum is a power of 1 - e, and the normal tail near underflow.
TEST(SpecialFunctions, FarTails)
{
    // smirnov(3, e) = (1 - e)^3 once 3 (1 - e) < 1.
    EXPECT_NEAR(1 - 1e-5, tsf_math_smirnovi(3, 1e-15), 1e-15);
    // Here 1 - e is 1e-5 and its cube 1e-15. Storing 1 - 1e-5 can be off by 5.5e-17, which is
    // 5.5e-12 of 1e-5 and three times that after cubing, so a relative 1e-9 leaves ample room.
    EXPECT_NEAR(1e-15, tsf_math_smirnov(3, 1 - 1e-5), 1e-24);
    double x = tsf_math_ndtri(1e-300);
    // Taken as a ratio, because an absolute tolerance means nothing for values of 1e-300: even a
    // result of 0 would pass.
    EXPECT_NEAR(1.0, tsf_math_ndtr(x) / 1e-300, 1e-13);
}

// The 64-bit members hold signed results such as comb(-4, 3) as well as unsigned 32-bit ones from
// the permutations.
struct IntCase {
    const char *call;
    int64_t got, want;
};

// Factorials and binomial coefficients past 32 bits saturate instead of
// overflowing a signed integer; permutations wrap modulo 2^32.
TEST(Combinatorics, FactCombPerm)
{
    // 13! = 6227020800 is the first factorial above INT32_MAX. For binomials the limit is the
    // signed one too: 2333606220 would fit 32 unsigned bits but still saturates, while comb(33,
    // 16) = 1166803110 is exact. perm(100000, 2) is 9999900000, which less twice 2^32 leaves
    // 1409965408. A negative n follows the product formula: (-4)(-5)(-6) / 6 = -20.
    const IntCase cases[] = {
        {"fact(0)", tsf_math_fact(0), 1},
        {"fact(1)", tsf_math_fact(1), 1},
        {"fact(-3)", tsf_math_fact(-3), 1},
        {"fact(5)", tsf_math_fact(5), 120},
        {"fact(12)", tsf_math_fact(12), 479001600},
        {"fact(13)", tsf_math_fact(13), INT32_MAX},
        {"fact(100)", tsf_math_fact(100), INT32_MAX},
        {"comb(5, 2)", tsf_math_comb(5, 2), 10},
        {"comb(5, 0)", tsf_math_comb(5, 0), 1},
        {"comb(5, -1)", tsf_math_comb(5, -1), 1},
        {"comb(3, 5)", tsf_math_comb(3, 5), 0},
        {"comb(30, 15)", tsf_math_comb(30, 15), 155117520},
        {"comb(34, 17)", tsf_math_comb(34, 17), INT32_MAX},  // 2333606220
        {"comb(33, 16)", tsf_math_comb(33, 16), 1166803110},
        {"comb(2000000000, 2)", tsf_math_comb(2000000000, 2), INT32_MAX},
        {"comb(-4, 3)", tsf_math_comb(-4, 3), -20},
        {"perm(5, 2)", tsf_math_perm(5, 2), 20},
        {"perm(5, 0)", tsf_math_perm(5, 0), 1},
        {"perm(5, -2)", tsf_math_perm(5, -2), 1},
        {"perm(100000, 2)", tsf_math_perm(100000, 2), (int64_t)((100000ULL * 99999ULL) & 0xffffffffULL)},
    };
    for (const IntCase &c : cases) EXPECT_EQ(c.want, c.got) << c.call;
}

// A small dense system held as row pointers, as the solver takes it.
struct System {
    // Owns the coefficients. It must not be resized once the row pointers have been taken.
    std::vector<std::vector<double>> a;
    // Points into the rows of a. A copied System would still point at the rows of the one it was
    // copied from, so build it where it is used.
    std::vector<double *> rows;
    // Right-hand side on entry, solution after Solve() succeeds.
    std::vector<double> b;
    // The arguments are taken by value, so whatever Solve() does to the matrix and vector leaves
    // the caller's data alone.
    System(std::vector<std::vector<double>> m, std::vector<double> rhs) : a(std::move(m)), b(std::move(rhs))
    {
        // Runs after the matrix has been moved into the member, so the addresses taken are the
        // final ones.
        for (auto &r : a) rows.push_back(r.data());
    }
    // The order of the system is taken from b, so the matrix must have at least that many rows and
    // columns.
    int Solve() { return tsf_math_gauss(rows.data(), b.data(), (int)b.size()); }
};

TEST(Gauss, SolvesWithPivoting)
{
    // The tiny pivot shows why rows are exchanged for size and not only for zeros. Eliminating
    // with 1e-20 multiplies by 1e20, which swallows the 1 and 2 of the second row; y still comes
    // out as 1, but x becomes (1 - 1) / 1e-20 = 0 instead of 1.
    struct Case {
        const char *what;
        std::vector<std::vector<double>> a;
        std::vector<double> b, x;
    } cases[] = {
        {"zero first pivot swaps rows", {{0, 1}, {1, 0}}, {2, 3}, {3, 2}},
        {"tiny first pivot is passed over", {{1e-20, 1}, {1, 1}}, {1, 2}, {1, 1}},
        {"3x3", {{2, 1, -1}, {-3, -1, 2}, {-2, 1, 2}}, {8, -11, -3}, {2, 3, -1}},
        {"1x1", {{4}}, {2}, {0.5}},
    };
    for (auto &c : cases) {
        System s(c.a, c.b);
        ASSERT_EQ(0, s.Solve()) << c.what;
        // The solution is read from b, where the solver has written it over the right-hand side.
        for (size_t i = 0; i < c.x.size(); i++) EXPECT_NEAR(c.x[i], s.b[i], 1e-14) << c.what << " x" << i;
    }
}

TEST(Gauss, RefusesSingularAndMissingInput)
{
    // The values are chosen so that elimination gives exact zeros: in the first matrix half of {2,
    // 4} taken from {1, 2} leaves {0, 0}. The second catches a solver that checks pivots only
    // while rows remain to be eliminated.
    const std::vector<std::vector<std::vector<double>>> singular = {
        {{1, 2}, {2, 4}},                     // dependent rows
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}},    // only the last pivot is 0
        {{0, 1}, {0, 2}},                     // the first column is all zero
    };
    for (const auto &a : singular) {
        System s(a, std::vector<double>(a.size(), 1));
        EXPECT_EQ(-1, s.Solve());
        EXPECT_EQ(TSF_ERR_SINGULAR, last_code());
    }
    double b[1] = {1};
    // A missing matrix has its own code, different from the singular one, so callers can tell bad
    // input from an unsolvable system.
    EXPECT_EQ(-1, tsf_math_gauss(nullptr, b, 1));
    EXPECT_EQ(TSF_ERR_MATX_ARG, last_code());
    // An order of 0 is an empty system and succeeds before either pointer matters.
    EXPECT_EQ(0, tsf_math_gauss(nullptr, nullptr, 0));
}

// The distributions share no state between threads: computed from four threads at once, each
// value is what it is alone (the thread sanitizer's build reports any write they share, as
// lgamma's sign once was, whenever two statistics windows ran a t quantile together).
TEST(SpecialFunctions, ThreadsComputeTheSameValuesAtOnce)
{
    // Builds the same 200 values in the same order on each call, so whole vectors can be compared.
    const auto values = [] {
        std::vector<double> v;
        for (int k = 1; k <= 40; ++k) {
            v.push_back(tsf_math_stdtri(k, 0.975));
            v.push_back(tsf_math_igam(0.5 * k, 0.7 * k));
            v.push_back(tsf_math_igami(0.3 * k, 0.25));
            v.push_back(tsf_math_incbet(0.4 * k, 12.5, 0.3));
            // The arguments run from -2.85 to 6.9 and never hit a whole number, so there are no
            // poles. The negative ones include both signs of the gamma function, so a sign shared
            // between threads would be written with differing values.
            v.push_back(tsf_math_lgam(0.25 * k - 3.1));
        }
        return v;
    };
    // Computed before any thread starts, as the undisturbed reference.
    const std::vector<double> alone = values();
    // Sized in advance, with one vector for each thread: no two threads write the same element,
    // and nothing is reallocated under them.
    std::vector<std::vector<double>> got(4);
    std::vector<std::thread> threads;
    for (auto &each : got)
        threads.emplace_back([&] {
            // Repeating the work makes the threads overlap for longer; the comparison sees the
            // vector left by the last round.
            for (int round = 0; round < 20; ++round) each = values();
        });
    // The results may be read only after joining, and destroying a thread that is still joinable
    // would end the program.
    for (auto &t : threads) t.join();
    // Exact equality, because the same calls with the same arguments must give identical doubles
    // when nothing is shared.
    for (const auto &each : got) EXPECT_EQ(alone, each);
}

}  // namespace
