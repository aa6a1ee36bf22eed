// The background jobs of the library administration: run on the worker pool
// after the answer, each guarded so a failure is logged under its name.
#pragma once

#include <functional>
#include <string>

namespace zelk::handler::mdbadmin {

// Runs `job` on the worker pool; an exception is logged as
// "handle(<name>) recover error : <what>".
void RunInBackground(std::string name, std::function<void()> job);

}  // namespace zelk::handler::mdbadmin
