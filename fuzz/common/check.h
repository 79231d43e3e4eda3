// Properties a target checks beyond "no crash": a violation aborts, which libFuzzer reports
// as a finding and the regression tests as a failure.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "koralib/core/error.h"
#include "koralib/core/stream.h"
#include "koralib/core/text.h"

#define KORA_CHECK(cond, what)                                              \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

namespace kora_fuzz {

inline void check_ascii(std::string_view s, const char* what) {
  for (char c : s) KORA_CHECK(static_cast<unsigned char>(c) < 0x80, what);
}

// A reader that meets damage hands on only records it read whole: the data up to the damage,
// read alone, gives the same records and no failure. `read` opens a reading over some bytes.
template <class Open>
void check_damage_prefix(std::string_view data, const Open& read) {
  std::vector<std::string> got;
  try {
    koralib::Reading r = read(std::string(data));
    koralib::Value item;
    while (r->next(item))
      if (item.is_map()) got.push_back(koralib::to_json(item));
  } catch (const koralib::DamageError& e) {
    KORA_CHECK(e.offset() <= data.size(), "a damage lies within the data");
    std::vector<std::string> prefix;
    koralib::Reading r = read(std::string(data.substr(0, e.offset())));
    koralib::Value item;
    try {
      while (r->next(item))
        if (item.is_map()) prefix.push_back(koralib::to_json(item));
    } catch (const koralib::KoraError&) {
      KORA_CHECK(false, "the data before a damage reads without failure");
    }
    KORA_CHECK(prefix == got, "the records before a damage are those of the data before it");
  } catch (const koralib::KoraError&) {
  }
}

// The records a reading hands on until its end or its failure, in the line form.
template <class Open>
std::vector<std::string> records_of(std::string bytes, const Open& read) {
  std::vector<std::string> got;
  try {
    koralib::Reading r = read(std::move(bytes));
    koralib::Value item;
    while (r->next(item))
      if (item.is_map()) got.push_back(koralib::to_json(item));
  } catch (const koralib::KoraError&) {
  }
  return got;
}

inline bool is_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Zeros after the data (a tail that a power cut left) hand on nothing after what the data alone
// gives: the records are a prefix of the data's own. Where a format's records may end in zero
// bytes (`records_end_in_zeros`), zeros that complete the data's last record to the byte give
// that record as written; one zero more makes it damage again.
template <class Open>
void check_zero_tail(std::string_view data, const Open& read, bool records_end_in_zeros) {
  const std::vector<std::string> alone = records_of(std::string(data), read);
  for (size_t n : {1, 4, 67}) {
    std::string tailed(data);
    tailed.append(n, '\0');
    std::vector<std::string> got = records_of(tailed, read);
    if (is_prefix(got, alone)) continue;
    KORA_CHECK(records_end_in_zeros, "a zero tail gives no record beyond the data's own");
    KORA_CHECK(got.size() == alone.size() + 1 && is_prefix(alone, got),
               "zeros complete at most the data's last record");
    tailed.push_back('\0');
    KORA_CHECK(is_prefix(records_of(tailed, read), alone),
               "zeros beyond the record they complete make it damage");
  }
}

}  // namespace kora_fuzz
