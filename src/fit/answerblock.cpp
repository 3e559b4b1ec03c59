#include "fit/answerblock.h"

namespace korvel {

namespace {

// Entries that are 0, 1 or missing are read without a branch (right and wrong answers
// alternate at random, so a branch on the value would be mispredicted half the time); a
// column holding any other value is read again through the general conversion.
template <typename T>
void readColumns(const T* values, std::size_t nrow, std::size_t begin, AnswerBlock& block) {
  const std::size_t rows = block.rows, items = block.items;
  for (std::size_t j = 0; j < items; ++j) {
    const T* column = values + j * nrow + begin;
    char* target = block.answers.data() + j;
    bool other = false;
    for (std::size_t r = 0; r < rows; ++r) {
      const T x = column[r];
      target[r * items] = static_cast<char>(x == 1);
      block.missing[r] += isMissingEntry(x);
      other |= isOtherValue(x);
    }
    if (other) {
      for (std::size_t r = 0; r < rows; ++r) {
        const T x = column[r];
        target[r * items] = static_cast<char>(!isMissingEntry(x) && isRightAnswer(x));
      }
    }
    for (std::size_t r = 0; r < rows; ++r) block.right[r] += target[r * items];
  }
}

}  // namespace

void readAnswers(const ResponseMatrix& responses, std::size_t begin, std::size_t end,
                 AnswerBlock& block) {
  block.rows = end - begin;
  block.items = responses.ncol;
  block.answers.resize(block.rows * block.items);
  block.missing.assign(block.rows, 0);
  block.right.assign(block.rows, 0);
  if (responses.real != nullptr) {
    readColumns(responses.real, responses.nrow, begin, block);
  } else {
    readColumns(responses.whole, responses.nrow, begin, block);
  }
}

}  // namespace korvel
