/*
 * Test helpers of the full-text kinds: a small corpus of texts, and the
 * posting lists kind 6 keeps, written from texts as a user of the kind
 * would write them.
 */
#ifndef CORVANTA_TESTS_FT_TEST_UTIL_H
#define CORVANTA_TESTS_FT_TEST_UTIL_H

#include <stdint.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "eci_code.h"
#include "eci_str.h"

/* Four short texts by record id. */
inline const std::map<uint32_t, std::string> &ft_corpus() {
  static const std::map<uint32_t, std::string> texts = {
      {1, "the quick brown fox"},
      {2, "quick thinking"},
      {3, "brown bread"},
      {4, "a fox and a hound"},
  };
  return texts;
}

/* A posting list: count, then the (did, position) pairs ascending, each
 * number a varint. */
inline std::vector<uint8_t> ft_posting(std::vector<std::pair<uint64_t, uint64_t>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint8_t> v(9 * (1 + 2 * pairs.size()));
  size_t at = (size_t)eci_put_comp_varint(pairs.size(), v.data());
  for (auto &[d, p] : pairs) {
    at += (size_t)eci_put_comp_varint(d, v.data() + at);
    at += (size_t)eci_put_comp_varint(p, v.data() + at);
  }
  v.resize(at);
  return v;
}

/* The posting list of every n-gram (n = 2, positions from 1) of the
 * texts, by n-gram. */
inline std::map<std::string, std::vector<uint8_t>> ft_postings(const std::map<uint32_t, std::string> &texts) {
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> lists;
  for (const auto &[did, text] : texts) {
    uint64_t pos = 1;
    char buf[16];
    int count = 0;
    for (const char *p = eci_str_ngram_inc(ECILANG_UTF8, 2, text.c_str(), &count, buf); count > 0;
         p = eci_str_ngram_inc(ECILANG_UTF8, 2, p, &count, buf))
      lists[buf].push_back({did, pos++});
  }
  std::map<std::string, std::vector<uint8_t>> out;
  for (auto &[key, l] : lists) out[key] = ft_posting(l);
  return out;
}

#endif /* CORVANTA_TESTS_FT_TEST_UTIL_H */
