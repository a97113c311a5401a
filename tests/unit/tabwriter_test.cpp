/*
 * Runs the aligner on tab-separated text and compares the padded result byte for byte. One test
 * feeds each case whole through a fresh writer; the other reuses one writer, showing that cells
 * may straddle writes and that a flush both returns the text and clears it for the next round.
 */
#include "util/tabwriter.h"

#include <gtest/gtest.h>

namespace {

std::string align(const std::string& text) {
  quorvel::util::TabWriter w;
  w.Write(text);
  return w.Flush();
}

TEST(TabWriter, AlignsColumnBlocks) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // A column is as wide as its widest cell plus two spaces: "abc" makes five, so "a" gets four
  // spaces. Text after the last tab is never padded.
  const Case cases[] = {
      {"one block", "a\tx\nabc\ty\n", "a    x\nabc  y\n"},
      {"untabbed line ends the block", "ab\t1\nheader\nabcdef\t2\n", "ab  1\nheader\nabcdef  2\n"},
      {"empty line ends the block", "x\n\ny\tz\n", "x\n\ny  z\n"},
      {"two columns", "a\tb\tc\naa\tbbb\tc\n", "a   b    c\naa  bbb  c\n"},
      // The middle line has no tab-ended second cell, so column two forms
      // two separate blocks around it.
      {"ragged lines", "a\tb\tc\nxxxx\td\nyy\te\tf\n", "a     b  c\nxxxx  d\nyy    e  f\n"},
      {"empty cells", "\tx\nab\ty\n", "    x\nab  y\n"},
      {"empty middle cell", "a\t\tz\nbb\tc\tz\n", "a      z\nbb  c  z\n"},
      {"width counts characters", "\xc3\xa9\tx\nab\ty\n", "\xc3\xa9   x\nab  y\n"},
      {"last line without line feed", "a\tb", "a  b"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(align(c.in), c.want) << c.name;
  }
}

TEST(TabWriter, WritesMayBeSplitAnywhereAndFlushStartsAfresh) {
  quorvel::util::TabWriter w;
  w.Write("ab");
  w.Write("c\tx\na");
  w.Write("\ty\n");
  EXPECT_EQ(w.Flush(), "abc  x\na    y\n");
  w.Write("a\tb\n");
  EXPECT_EQ(w.Flush(), "a  b\n");
}

}  // namespace
