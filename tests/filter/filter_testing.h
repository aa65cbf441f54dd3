#pragma once
// What the filter tests share: setting the filter_exception lines.

#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "conf/conf.h"

// Replaces the filter_exception lines, each given as its arguments.
inline void filter_testing_set_exceptions(std::initializer_list<std::string> lines) {
  for (config_filter_exception &e : Config.filter_exceptions) {
    free(e.prefix);
    for (char *name : e.names) free(name);
    e = {};
  }
  Config.num_filter_exceptions = 0;
  for (const std::string &line : lines) {
    std::istringstream words(line);
    std::vector<std::string> args{std::istream_iterator<std::string>(words), {}};
    std::vector<char *> argv;
    for (std::string &w : args) argv.push_back(w.data());
    store_filter_exception(argv.data(), static_cast<int>(argv.size()));
  }
}
