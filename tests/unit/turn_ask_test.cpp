// `ask`: building and validating the question payload from flags or JSON,
// and the payload file with its marker line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "output/json.h"
#include "test_env.h"
#include "turn_test_util.h"
#include "turn/ask.h"

namespace quorvel::turn {
namespace {

// Feeds askBuildPayload a table of flag and JSON inputs and compares each result with exact
// compact JSON or exact error text. The emit tests then pass a payload built from flags to
// emitAskPayload, so they rely on that route working. They cover both outcomes: a file named in
// the returned line, and the question embedded in the line when the directory does not exist.
struct FlagCase {
  const char* name;
  // Rows are filled by position, so reordering these fields silently swaps strings between the
  // cases.
  std::string json, header, question;
  std::vector<std::string> options;
  bool multiple;
  std::string wantPayload;  // compact JSON, or empty when an error is expected
  // The loop chooses its branch on this field alone: empty means the build must succeed, and
  // wantPayload is ignored otherwise.
  std::string wantError;
};

TEST(AskBuildPayload, FlagAndJSONInputs) {
  // Spliced into both inputs and expected outputs. It carries no leading comma, so the surrounding
  // literal has to supply one.
  const std::string two = R"("options":[{"label":"A"},{"label":"B"}])";
  // Options split at the first bar, so "B|x|y" gives label B and description "x|y". A wholly blank
  // option is skipped, while "  |desc" is an error. A missing header becomes "Question" from flags
  // but stays empty from JSON.
  FlagCase cases[] = {
      {"flags with header default and a description",
       "",
       "",
       "Which look?",
       {"Photo|True to life", "  Paint  "},
       false,
       R"({"questions":[{"header":"Question","question":"Which look?","options":[{"label":"Photo",)"
       R"("description":"True to life"},{"label":"Paint"}]}]})",
       ""},
      {"header and question stored untrimmed, multiple kept",
       "",
       " Style ",
       " Pick ",
       {"A", "B|x|y"},
       true,
       R"({"questions":[{"header":" Style ","question":" Pick ","options":[{"label":"A"},{"label":"B",)"
       R"("description":"x|y"}],"multiple":true}]})",
       ""},
      {"blank header falls back",
       "",
       "   ",
       "Q",
       {"A", "B"},
       false,
       R"({"questions":[{"header":"Question","question":"Q",)" + two + "}]}",
       ""},
      {"empty label", "", "", "Q", {"  |desc", "B"}, false, "", "option \"|desc\" has an empty label"},
      {"blank option skipped, one left",
       "",
       "",
       "Q",
       {"   ", "A"},
       false,
       "",
       "questions[0] needs at least 2 options (use a plain reply for open-ended questions)"},
      {"nothing given", "  ", "", "  ", {"A", "B"}, false, "", "provide --question (with --option ...) or --json"},
      {"JSON wins over flags",
       R"({"questions":[{"header":"H","question":"J?",)" + two + "}]}",
       "",
       "flag?",
       {"x"},
       false,
       R"({"questions":[{"header":"H","question":"J?",)" + two + "}]}",
       ""},
      {"JSON tool call id and unknown members",
       R"({"x":1,"tool_call_id":"tc 1","questions":[{"question":"J?","multiple":true,"extra":[],)" + two + "}]}",
       "",
       "",
       {},
       false,
       R"({"questions":[{"header":"","question":"J?",)" + two + R"(,"multiple":true}],"tool_call_id":"tc 1"})",
       ""},
      {"JSON empty questions", R"({"questions":[]})", "", "", {}, false, "", "at least one question is required"},
      {"JSON null", "null", "", "", {}, false, "", "at least one question is required"},
      {"JSON second question short",
       R"({"questions":[{"question":"a",)" + two + R"(},{"question":"b","options":[{"label":"x"}]}]})",
       "",
       "",
       {},
       false,
       "",
       "questions[1] needs at least 2 options (use a plain reply for open-ended questions)"},
      {"JSON blank question",
       R"({"questions":[{"question":"  ",)" + two + "}]}",
       "",
       "",
       {},
       false,
       "",
       "questions[0].question is required"},
      {"JSON blank label",
       R"({"questions":[{"question":"q","options":[{"label":"a"},{"label":" ","description":"d"}]}]})",
       "",
       "",
       {},
       false,
       "",
       "questions[0].options[1].label is required"},
      {"JSON null option",
       R"({"questions":[{"question":"q","options":[{"label":"a"},null]}]})",
       "",
       "",
       {},
       false,
       "",
       "questions[0].options[1].label is required"},
      {"JSON wrong type",
       R"({"questions":{"question":"q"}})",
       "",
       "",
       {},
       false,
       "",
       "invalid --json: cannot decode object into field questions of type array"},
      {"JSON not an object",
       R"([1,2])",
       "",
       "",
       {},
       false,
       "",
       "invalid --json: cannot decode array into a question payload"},
  };
  for (const auto& c : cases) {
    auto got = askBuildPayload(c.json, c.header, c.question, c.options, c.multiple);
    if (c.wantError.empty()) {
      // ASSERT leaves the whole test at the first mismatch, so later rows do not run; the row name
      // in the message tells which one stopped it.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err.text();
      EXPECT_EQ(output::EncodeJSON(ToJson(got.value), false), c.wantPayload) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.err.text(), c.wantError) << c.name;
    }
  }
}

TEST(AskBuildPayload, UndecodableJSONNamesTheDecoderError) {
  // Truncated input, a complete object with text after it, and a bare word. The flags passed
  // alongside would be valid on their own, so the failure also shows that bad JSON does not fall
  // back to them.
  for (const char* bad : {"{", "{\"questions\":[]} trailing", "nope"}) {
    auto got = askBuildPayload(bad, "", "q", {"a", "b"}, false);
    ASSERT_FALSE(got.ok()) << bad;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(got.err.text().rfind("invalid --json: ", 0), 0u) << got.err.text();
    // Some decoder detail must follow the prefix, but its wording is left open.
    EXPECT_GT(got.err.text().size(), std::string("invalid --json: ").size());
  }
}

using qvunit::ReadWholeFile;

// The question holds <, > and & so that the emit tests can check their escaping. EXPECT is used
// because ASSERT cannot appear in a function that returns a value.
AskPayload sample() {
  auto p = askBuildPayload("", "", "Pick <one> & go", {"A|x", "B"}, false);
  EXPECT_TRUE(p.ok());
  return p.value;
}

TEST(AskEmit, WritesANewPrivateFileAndNamesIt) {
  qvunit::TempDir dir;
  auto line = emitAskPayload(sample(), dir.path());
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line.value.find('\n'), std::string::npos);
  auto marker = nlohmann::json::parse(line.value);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so this loop proves which keys exist but not their
  // order in the text.
  for (auto it = marker.begin(); it != marker.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "quorvel_question_file", "success"}));
  // Key order in the text itself is alphabetical.
  EXPECT_EQ(line.value.rfind("{\"message\":\"Question delivered", 0), 0u);
  std::string path = marker["quorvel_question_file"];
  EXPECT_EQ(path.rfind(dir.path() + "/quorvel-question-", 0), 0u);
  EXPECT_EQ(path.substr(path.size() - 5), ".json");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving exactly owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole content is compared, so a trailing newline or an unescaped < would fail.
  EXPECT_EQ(ReadWholeFile(path),
            R"({"questions":[{"header":"Question","question":"Pick \u003cone\u003e \u0026 go",)"
                R"("options":[{"label":"A","description":"x"},{"label":"B"}]}]})");

  // The same payload in the same directory must get another name, so an earlier question file is
  // not reused.
  auto second = emitAskPayload(sample(), dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(nlohmann::json::parse(second.value)["quorvel_question_file"], path);
}

TEST(AskEmit, EmbedsTheQuestionWhenNoFileCanBeWritten) {
  qvunit::TempDir dir;
  // The subdirectory is never created, so no file can be opened there. The call still succeeds,
  // and the line carries quorvel_question with the payload object in place of
  // quorvel_question_file with a path.
  auto line = emitAskPayload(sample(), dir.path() + "/missing-dir");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(
      line.value,
      R"({"message":"Question delivered to the user. Stop here and end your turn — )"
      R"(the user's answer will arrive as your next message.",)"
      R"("quorvel_question":{"questions":[{"header":"Question",)"
      R"("question":"Pick \u003cone\u003e \u0026 go","options":[{"label":"A","description":"x"},)"
      R"({"label":"B"}]}]},"success":true})");
}

}  // namespace
}  // namespace quorvel::turn
