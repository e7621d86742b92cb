/*
 * Test helper: owns a matrix of tsf_matx.h for one test and frees it at
 * the end of its scope.
 */
#ifndef CORVANTA_ANALYTICS_TESTS_TSF_MATX_OWNER_H
#define CORVANTA_ANALYTICS_TESTS_TSF_MATX_OWNER_H

#include <stddef.h>

#include <vector>

#include "tsf_matx.h"

struct Matx {
    tsf_matx_t *m;
    explicit Matx(tsf_matx_t *p) : m(p) {}
    ~Matx() { tsf_matx_free(m); }
    Matx(const Matx &) = delete;
    Matx &operator=(const Matx &) = delete;
    std::vector<double> Values() const { return std::vector<double>(m->data, m->data + (size_t)m->rows * m->cols); }
};

#endif /* CORVANTA_ANALYTICS_TESTS_TSF_MATX_OWNER_H */
