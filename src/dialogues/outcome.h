#pragma once

// How an action ended.
enum class outcome {
  done,         // it ran to its end, and anything it was to save is saved
  not_saved,    // it ran to its end, but the stage file was refused or could not be saved
  input_ended,  // standard input ended before it could finish; nothing was saved
};
