// Starting the HTTP(S) daemons, one per resolved bind address.
#pragma once

#include <signal.h>

#include <cstdarg>
#include <cstdint>

// Starts a daemon for every address of the bind list: 0 when at least one
// runs, -1 otherwise. Certificate and key are both given or both null.
int httpd_init(const char *bind_list, uint32_t port, const char *cert_path, const char *key_path);

void signal_handler(int signo, siginfo_t *info, void *context);
void mhd_log_callback(void *cls, const char *format, va_list args);
void httpd_quiesce_all();
int httpd_stop_all();
