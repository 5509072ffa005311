// The live line: other writes erase it first and draw it again below them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fakes.hpp"

namespace qor::base {
namespace {

using qor::testing::FakeTerminal;

enum class Op { Draw, Out, Err, Clear };
struct Step {
  Op op;
  std::string text;
};

// Each call gets a terminal of its own, so no live line carries over from one case to the next.
// The result is compared byte for byte, which makes the place of every \r and erase code count.
std::string Screen(const std::vector<Step>& steps) {
  FakeTerminal term(true);
  for (const auto& s : steps) {
    switch (s.op) {
      case Op::Draw: term.DrawLive(s.text); break;
      case Op::Out: term.Write(s.text); break;
      case Op::Err: term.WriteErr(s.text); break;
      case Op::Clear: term.ClearLive(); break;
    }
  }
  return term.Screen();
}

TEST(LiveLine, OtherWritesEraseItAndDrawItAgainBelow) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string screen;
  };
  // "\r\033[K" goes back to the first column and erases to the end of the line. In the stderr
  // case, f1 is drawn, erased, the record is written, and "\rf1" follows because the record ended
  // its own line; the next frame then needs only "\rf2". After "parte" the cursor stands in
  // mid-line, so nothing is redrawn, not even once " resto\n" ends that line.
  const std::vector<Case> cases = {
      {"no live line: writes as they are", {{Op::Out, "a\n"}, {Op::Err, "b\n"}}, "a\nb\n"},
      {"frames replace each other", {{Op::Draw, "f1"}, {Op::Draw, "f2"}}, "\rf1\rf2"},
      {"a record on stderr",
       {{Op::Draw, "f1"}, {Op::Err, "registro\n"}, {Op::Draw, "f2"}},
       "\rf1\r\033[Kregistro\n\rf1\rf2"},
      {"a message on stdout", {{Op::Draw, "f1"}, {Op::Out, "msg\n"}}, "\rf1\r\033[Kmsg\n\rf1"},
      {"a partial line waits for the next frame",
       {{Op::Draw, "f1"}, {Op::Err, "parte"}, {Op::Err, " resto\n"}},
       "\rf1\r\033[Kparte resto\n"},
      {"cleared: erased once, then plain writes",
       {{Op::Draw, "f1"}, {Op::Clear, ""}, {Op::Clear, ""}, {Op::Out, "fim\n"}},
       "\rf1\r\033[Kfim\n"},
      {"clear without a line writes nothing", {{Op::Clear, ""}, {Op::Out, "x"}}, "x"},
      {"the text keeps its own erase", {{Op::Draw, "f1\033[K"}, {Op::Err, "r\n"}}, "\rf1\033[K\r\033[Kr\n\rf1\033[K"},
  };
  for (const auto& c : cases) EXPECT_EQ(Screen(c.steps), c.screen) << c.name;
}

// Standard error never receives the line's codes: only the erase and the
// redraw on standard output surround what it carries.
TEST(LiveLine, StreamsKeepTheirOwnText) {
  FakeTerminal term(true);
  term.DrawLive("quadro");
  term.WriteErr("registro\n");
  EXPECT_EQ(term.Err(), "registro\n");
  // The erase and the redraw stand back to back here because the record written between them went
  // to the other stream.
  EXPECT_EQ(term.Out(), "\rquadro\r\033[K\rquadro");
}

}  // namespace
}  // namespace qor::base
