// Bytes per second of the token detectors against the default patterns they
// replace (PCRE2 JIT, as filter_init compiles them), on harmless and attack
// texts of 100 bytes and 4 KiB. Before the timings it prints how many sample
// lines of tests/detect/samples/ each mode refuses in each place.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "detect/detect.h"
#include "detect/samples/samples.h"
#include "filter/filter.h"

namespace {

constexpr size_t SHORT = 100;
constexpr size_t LONG = 4096;

// Shop searches and prose with SQL words and markup-like signs, which both
// the patterns and the detectors pass: each reads all of it.
const char PROSE[] =
    "Brien dresses, size 10 or 12 in red, blue; union station map & drop shipping "
    "(3/4 inch) for $19.99 at 80% off, I <3 it, 2+2=4. ";

std::string harmless(size_t n) {
  std::string t;
  while (t.size() < n) t += PROSE;
  t.resize(n);
  return t;
}

// Harmless text ending in an attack, so that all of it is read.
std::string with_attack(size_t n, const std::string &attack) {
  std::string t = harmless(n - attack.size()) + attack;
  return t;
}

const std::string SQL_ATTACK = "1' and 1=1 union select 1,2--";
const std::string XSS_ATTACK = "<img src=x onerror=alert(1)>";

void pattern(benchmark::State &state, const config_pattern *const *re, const std::string &text) {
  for (auto _ : state) benchmark::DoNotOptimize(config_pattern_match(*re, text.data(), text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void tokens(benchmark::State &state, detect_result (*detect)(std::string_view, bool),
            const std::string &text) {
  for (auto _ : state) benchmark::DoNotOptimize(detect(text, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Refused sample lines per file, place and mode, every SQL and XSS switch on.
// In patterns mode a place is matched as the check sees it (the decoded URL
// /s?q=..., the decoded body or Cookie q=...); in tokens mode the value alone
// is read, the same in every place.
void print_figures() {
  struct place {
    const char *name;
    const char *prefix;
    config_pattern *config::*sql;
    config_pattern *config::*xss;
  } places[] = {
      {"URL", "/s?q=", &config::get_sqlfilter, &config::xss_filter},
      {"form", "q=", &config::post_sqlfilter, &config::post_xssfilter},
      {"Cookie", "q=", &config::cookie_sqlfilter, &config::cookie_xssfilter},
  };
  std::printf("%-8s %-8s %14s %14s %16s\n", "mode", "place", "sqli refused", "xss refused", "benign refused");
  for (const char *mode : {"patterns", "tokens"}) {
    for (const place &p : places) {
      int refused[3] = {}, total[3] = {};
      int f = 0;
      for (const char *file : {"sqli.txt", "xss.txt", "benign.txt"}) {
        std::ifstream in(std::string(BRONDELL_SOURCE_DIR) + "/tests/detect/samples/" + file);
        for (std::string line; std::getline(in, line);) {
          if (line.empty()) continue;
          const std::string value = samples::decode(line);
          bool hit;
          if (mode[0] == 't') {
            hit = detect_sql(value, false) == detect_result::attack ||
                  detect_html(value, false) == detect_result::attack;
          } else {
            const std::string subject = p.prefix + value;
            hit = config_pattern_match(Config.*p.sql, subject.data(), subject.size()) ||
                  config_pattern_match(Config.*p.xss, subject.data(), subject.size());
          }
          total[f]++;
          refused[f] += hit;
        }
        f++;
      }
      std::printf("%-8s %-8s %9d / %3d %9d / %3d %11d / %3d\n", mode, p.name, refused[0], total[0],
                  refused[1], total[1], refused[2], total[2]);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  char conf[] = "/tmp/brondell-detect-bench-XXXXXX";
  const int fd = mkstemp(conf);
  if (fd < 0) return 1;
  close(fd);
  const int rc = config_init(conf);  // the default patterns
  unlink(conf);
  if (rc != 0) return 1;
  filter_init();
  print_figures();

  static const std::string texts[][2] = {
      {harmless(SHORT), harmless(LONG)},
      {with_attack(SHORT, SQL_ATTACK), with_attack(LONG, SQL_ATTACK)},
      {with_attack(SHORT, XSS_ATTACK), with_attack(LONG, XSS_ATTACK)},
  };
  const char *kinds[] = {"harmless", "attack"};
  for (int size = 0; size < 2; size++) {
    for (int k = 0; k < 2; k++) {
      const std::string &sql_text = texts[k == 0 ? 0 : 1][size];
      const std::string &xss_text = texts[k == 0 ? 0 : 2][size];
      const std::string suffix = std::string("/") + kinds[k] + "/" + std::to_string(sql_text.size());
      benchmark::RegisterBenchmark(("sql_pattern" + suffix).c_str(), pattern, &Config.get_sqlfilter,
                                   sql_text);
      benchmark::RegisterBenchmark(("sql_tokens" + suffix).c_str(), tokens, detect_sql, sql_text);
      benchmark::RegisterBenchmark(("xss_pattern" + suffix).c_str(), pattern, &Config.xss_filter, xss_text);
      benchmark::RegisterBenchmark(("xss_tokens" + suffix).c_str(), tokens, detect_html, xss_text);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
