#pragma once
// The status table of the stacks, and the column aligner it is written with.

#include <string>
#include <string_view>
#include <vector>

#include "service/manager.hpp"

namespace qor::service {

// Aligns tab-separated cells into columns the way an elastic tabstop writer
// does: a tab ends a cell; the text after a line's last tab is not aligned;
// consecutive lines that have a cell in a column form that column's block,
// and every cell of a block is padded with `padchar` to the widest cell of
// the block plus `padding` (at least `minwidth`). A line without tabs ends
// every block. Widths count characters (UTF-8 code points), escape
// sequences included.
std::string AlignColumns(std::string_view text, int minwidth = 0, int padding = 2, char padchar = ' ');

// Colours Compose's state word: running green, exited or dead red, anything
// restarting yellow, other states unchanged.
std::string colorState(const std::string& state);

// The whole table for `stacks`, aligned, followed by one empty line. A
// one-shot container that finished its work is not coloured as a failure; a
// stopped container shows its exit code; a declared service without a
// container gets a row of its own, "ausente". A stack that is not installed
// and has no container is one line, "nao instalado"; when no stack is
// installed and none was `named`, the table is "Nenhuma stack instalada.".
std::string FormatStatusTable(const std::vector<StackStatus>& stacks, bool named = false);

// One JSON document (ending in a newline) for the stacks status reports on
// (see Reported), `named` when the operator named one stack:
//   {"ok": bool, "stacks": [{"stack", "name", "word" (the operator's word:
//    worker-agent for the stack worker), "description", "unit",
//    "installed", "systemd": "active"|"inactive", "ok", "error"?,
//    "missing": [declared services without a container],
//    "containers": [{"name", "service", "state", "health", "ports",
//                    "exit_code", "ok"}]}]}
// Empty texts stay empty strings; "error" is there only when the
// containers could not be listed.
std::string FormatStatusJSON(const std::vector<StackStatus>& stacks, bool named);

}  // namespace qor::service
