#pragma once
// The parts of quellar's manual page that the flags do not give: what it is,
// the files and environment it reads, its exit status.

#include "platform/cli/manual.h"

namespace quellar {

platform::cli::ManualPage quellarManual();

}  // namespace quellar
