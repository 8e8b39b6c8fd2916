#include "quindrel/chat/transfer_out/transfer_out.h"
