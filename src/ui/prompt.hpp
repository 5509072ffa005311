#pragma once
// Questions to the operator, one at a time, on the terminal they are given.
//
// On a terminal the prompts read keys in raw mode (restored on every way out,
// Ctrl-C and errors included), redraw the answer line as keys arrive and mark
// it valid or invalid while the operator types. When standard input is not a
// terminal they read plain lines, so answers can be piped in; a selection list
// then takes the entry's number.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/terminal.hpp"
#include "config/config.hpp"

namespace qor::ui {

using StringValidator = std::function<Status(const std::string&)>;
using IntValidator = std::function<Status(int64_t)>;

// Ctrl-C ends a prompt with ErrInterrupt ("^C"); Ctrl-D or the end of input
// with ErrEOF ("^D"). Both are sentinels: test with err.Is(ErrInterrupt()).
const Error& ErrInterrupt();
const Error& ErrEOF();

// A one-line answer. Enter at once gives `def`; typing starts a fresh answer.
Result<std::string> PromptString(base::Terminal& t, std::string_view label, std::string_view def,
                                 StringValidator validate = {});

// As PromptString with every character echoed as '*'; an empty answer is
// refused, and so is one `validate` refuses (the reason is shown and the
// question stays open). The default is never drawn.
Result<std::string> PromptPassword(base::Terminal& t, std::string_view label, std::string_view def,
                                   StringValidator validate = {});

// An integer answer: optional sign and digits, blanks around them ignored;
// anything else ("8O") is refused while typing. Must fit 64 bits. Then
// `validate`, if given.
Result<int64_t> PromptInt(base::Terminal& t, std::string_view label, int64_t def, IntValidator validate = {});

// A selection list (at most 10 entries visible, scrolling); the 0-based index.
// The cursor starts on entry `initial`, which Enter alone also takes.
Result<size_t> PromptSelect(base::Terminal& t, std::string_view label, const std::vector<std::string>& items,
                            size_t initial = 0);

// A yes/no question. Yes: s, sim, y, yes; no: n, nao, no (any case, blanks
// around ignored); Enter alone gives `def`. Any other answer is refused with
// the reason and asked again. Ctrl-C and the end of input are errors.
Result<bool> PromptYesNo(base::Terminal& t, std::string_view label, bool def);

// PromptYesNo defaulting to no, where every failure also counts as no.
bool PromptConfirm(base::Terminal& t, std::string_view label);

// The answer a yes/no question reads from `text`, or nothing when the text is
// neither (empty included).
std::optional<bool> ParseYesNo(std::string_view text);

// Local container or external server for one infrastructure service; the
// list starts on `current` (local unless it is external).
Result<config::InfraMode> PromptInfraMode(base::Terminal& t, std::string_view service_label,
                                          std::string_view current = config::kModeLocal);

// The two infrastructure-mode choices, in list order.
inline constexpr const char* kInfraModeLocalChoice = "Container local (gerenciado pelo QOR)";
inline constexpr const char* kInfraModeExternalChoice = "Externo (fornecer dados de conexao)";

// The integer reading rule of PromptInt (exposed for tests and callers).
Result<int64_t> ParseLeadingInt(std::string_view text);

}  // namespace qor::ui
