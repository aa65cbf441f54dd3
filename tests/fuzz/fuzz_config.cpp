// Any file handed to config_init: no crash, no leak (reading a second file
// releases what the first one owned), the same answer twice, and a record
// that keeps its bounds when the file was accepted.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"

namespace {

constexpr char CONF_FILE[] = "fuzz.conf";
// A page the errorpage directive can read, beside the file.
constexpr char PAGE_FILE[] = "page.html";
constexpr char PAGE[] = "<html>sorry</html>\n";

FILE *quiet = nullptr;  // where the configuration's messages go
std::string scratch;    // the working directory, removed at exit

void remove_scratch() {
  unlink(CONF_FILE);
  unlink(PAGE_FILE);
  rmdir(scratch.c_str());
}

int read_config() {
  // The messages go through stdio; the sanitizers and the checks write to
  // the descriptor, so a report still shows.
  FILE *saved = stderr;
  stderr = quiet;
  const int result = config_init(CONF_FILE);
  stderr = saved;
  return result;
}

void check_record() {
  FUZZ_CHECK(Config.num_listen >= 1 && Config.num_listen <= CONFIG_MAX_LISTEN);
  FUZZ_CHECK(Config.num_webservers >= 0 && Config.num_webservers <= CONFIG_MAX_WEBSERVERS);
  for (int i = 0; i < Config.num_webservers; i++) {
    const webserver &w = Config.webservers[i];
    FUZZ_CHECK(w.num_hostnames >= 0 && w.num_hostnames <= CONFIG_MAX_HOSTNAMES);
    for (int j = 0; j < w.num_hostnames; j++) FUZZ_CHECK(w.hostnames[j] != nullptr);
  }
  FUZZ_CHECK(Config.max_url_length >= 0 && Config.max_url_length <= CONFIG_MAX_URL_LENGTH);
  FUZZ_CHECK(Config.num_processors >= 1);
  FUZZ_CHECK(Config.errorpage_size >= 0 && (Config.errorpage_size == 0 || Config.errorpage != nullptr));
  FUZZ_CHECK(std::memchr(Config.hostname, 0, sizeof Config.hostname) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::lower_fd_limit();
  // Relative paths in a file stay inside a directory of our own.
  scratch = fuzz::scratch_dir();
  if (chdir(scratch.c_str()) != 0) std::abort();
  std::atexit(remove_scratch);
  FILE *page = std::fopen(PAGE_FILE, "w");
  if (page == nullptr) std::abort();
  std::fputs(PAGE, page);
  std::fclose(page);
  quiet = std::fopen("/dev/null", "w");
  if (quiet == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  // The errorpage directive opens what it names: a device may do anything
  // on open (a watchdog, a terminal), so no file here names one.
  if (text.find("errorpage") != std::string_view::npos && text.find("dev") != std::string_view::npos)
    return 0;
  FILE *f = std::fopen(CONF_FILE, "w");
  if (f == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  const int first = read_config();
  if (first == 0) check_record();
  FUZZ_CHECK(read_config() == first);
  if (first == 0) check_record();
  return 0;
}
