#include "support/fake_process_runner.h"
