#pragma once

// A stage file that reaches up into the dialogues: the layer check must
// refuse it.
#include "dialogues/steps.h"
