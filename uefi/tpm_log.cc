// TPM event log: not built yet.
#include "uefi/stub.h"

void save_tpm_event_log() {}
