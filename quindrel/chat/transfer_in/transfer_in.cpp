#include "quindrel/chat/transfer_in/transfer_in.h"
