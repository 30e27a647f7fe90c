// testing/apache_dav_main.cpp
// apache-dav: the private Apache with mod_dav (testing/apache_dav.h) as a
// program of its own, for tests that drive the real kavro-desk from Python.
// It prints one JSON line once Apache listens:
//   {"http":URL,"https":URL,"basic":FOLDER,"digest":FOLDER,"user":U,"password":P,"ca":PEM}
// ("ca": the test CA that signed the https certificate, as a PEM file), and
// serves until SIGTERM or SIGINT, then stops Apache and removes its folder.
// Test code only; one thread.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "base/json.h"
#include "testing/apache_dav.h"

int main() {
  using kavro::testing::ApacheDav;
  // Blocked here and waited for below; Apache itself starts with no signal
  // blocked (the child process layer clears the mask).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kavro::Result<std::unique_ptr<ApacheDav>> apache = ApacheDav::start();
  if (!apache.ok()) {
    std::cerr << "apache-dav: " << apache.error() << "\n";
    return 1;
  }
  const kavro::Json line = {{"http", (*apache)->http_url()},
                            {"https", (*apache)->https_url()},
                            {"basic", (*apache)->folder("basic").string()},
                            {"digest", (*apache)->folder("digest").string()},
                            {"user", ApacheDav::kUser},
                            {"password", ApacheDav::kPassword},
                            {"ca", (*apache)->ca_file().string()}};
  std::cout << line.dump() << std::endl;
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
