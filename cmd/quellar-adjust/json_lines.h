#pragma once
// The --jsonl loop: one JSON string per input line, one JSON object per output
// line, {"ok":true,"expr":...} or {"ok":false,"error":...}.
//
// Input is read in large blocks and answers are gathered into one buffer that
// is written whenever the input read so far is used up (or the buffer is
// full): a file of a million lines costs a few hundred system calls, while a
// caller writing one line at a time still gets each answer before it sends
// the next.

#include <string>
#include <string_view>

#include "cmd/quellar/adjust.h"

namespace quellar::adjust_tool {

// Answers every line of the file descriptor in on out. A final line without
// a line end is answered too; a "\r" before a line end is dropped. Returns
// false when reading or writing failed.
bool answerLines(const ExpressionAdjuster& adjuster, std::string_view restriction, int in, int out);

}  // namespace quellar::adjust_tool
