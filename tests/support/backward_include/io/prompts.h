#pragma once

// The prompts reaching across into the stage file: refused as well.
#include "stage/stage_file.h"
