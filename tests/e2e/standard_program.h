// A program directory for end-to-end runs of the standard application: the
// built korvexec linked in by absolute path, an input text, and a run of one
// script that gives the exit status and standard error (with the elapsed
// time made steady).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "e2e/elapsed.h"
#include "support/app_builder.h"
#include "support/process.h"

namespace e2e {

class StandardProgramTest : public ::testing::Test {
 protected:
  StandardProgramTest() : app_(fixture::standard_application(dir_.path(), &paths_)) {
    program_ = dir_.link_program(KORVEXEC_PATH);
    dir_.write("input.txt", "some input\n");
  }

  struct Outcome {
    int status = 0;
    std::string err;
  };

  // Writes the application with `script` as its only script and runs it on
  // input.txt from the program directory.
  Outcome run(const fixture::Script& script) {
    app_.scripts = {script.text()};
    EXPECT_TRUE(app_.write(dir_.file("app.kvx")));
    Outcome r;
    r.status = fixture::run_program({program_, dir_.file("app.kvx"), dir_.file("input.txt")},
                                    nullptr, &r.err, dir_.path());
    r.err = steady_elapsed(r.err);
    return r;
  }

  fixture::TempDir dir_;
  fixture::StandardPaths paths_;
  fixture::AppBuilder app_;
  std::string program_;
};

}  // namespace e2e
