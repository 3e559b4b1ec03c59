#include "fit/answerblock.h"

namespace korvel {

namespace {

// Entries that are 0, 1 or missing are read without a branch (right and wrong answers
// alternate at random, so a branch on the value would be mispredicted half the time); a
// column holding any other value is read again through the general conversion. With
// `tally` (compiled apart, so the plain reading pays nothing for it) each column's counts
// are taken in the same loop.
template <bool kTally, typename T>
void readColumns(const T* values, std::size_t nrow, std::size_t begin, AnswerBlock& block,
                 ResponseTally* tally) {
  const std::size_t rows = block.rows, items = block.items;
  for (std::size_t j = 0; j < items; ++j) {
    const T* column = values + j * nrow + begin;
    if (j + kPrefetchColumnsAhead < items) {
      prefetchEntries(column + kPrefetchColumnsAhead * nrow, rows);
    }
    char* target = block.answers.data() + j;
    std::size_t others = 0, missing = 0, right = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const T x = column[r];
      const bool isMissing = isMissingEntry(x);
      target[r * items] = static_cast<char>(x == 1);
      block.missing[r] += isMissing;
      others += isOtherValue(x);
      if (kTally) {
        missing += isMissing;
        right += x == 1;
      }
    }
    if (others > 0) {
      for (std::size_t r = 0; r < rows; ++r) {
        const T x = column[r];
        target[r * items] = static_cast<char>(!isMissingEntry(x) && isRightAnswer(x));
      }
    }
    for (std::size_t r = 0; r < rows; ++r) block.right[r] += target[r * items];
    if (kTally) {
      tally->invalid[j] += others;
      tally->missing[j] += missing;
      tally->correct[j] += right;
    }
  }
  if (kTally) {
    for (std::size_t r = 0; r < rows; ++r) {
      tally->emptyRows += static_cast<std::size_t>(block.missing[r]) == items;
    }
  }
}

template <bool kTally>
void readBlock(const ResponseMatrix& responses, std::size_t begin, std::size_t end,
               AnswerBlock& block, ResponseTally* tally) {
  block.rows = end - begin;
  block.items = responses.ncol;
  block.answers.resize(block.rows * block.items);
  block.missing.assign(block.rows, 0);
  block.right.assign(block.rows, 0);
  if (responses.real != nullptr) {
    readColumns<kTally>(responses.real, responses.nrow, begin, block, tally);
  } else {
    readColumns<kTally>(responses.whole, responses.nrow, begin, block, tally);
  }
}

}  // namespace

void readAnswers(const ResponseMatrix& responses, std::size_t begin, std::size_t end,
                 AnswerBlock& block) {
  readBlock<false>(responses, begin, end, block, nullptr);
}

void readAnswers(const ResponseMatrix& responses, std::size_t begin, std::size_t end,
                 AnswerBlock& block, ResponseTally& tally) {
  readBlock<true>(responses, begin, end, block, &tally);
}

}  // namespace korvel
