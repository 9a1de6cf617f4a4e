// libmosquitto, loaded when the first MQTT client starts rather than when
// the program does: a service without an [mqtt] section maps neither it nor
// the TLS libraries it brings. The functions keep their names and types
// (mosquitto.h); call them through lib().
#pragma once

#include <mosquitto.h>

#include <string>

namespace qd::mosq {

#define QD_MOSQUITTO_FUNCTIONS(X)                                                                  \
    X(mosquitto_lib_init)                                                                          \
    X(mosquitto_new)                                                                               \
    X(mosquitto_destroy)                                                                           \
    X(mosquitto_threaded_set)                                                                      \
    X(mosquitto_max_inflight_messages_set)                                                         \
    X(mosquitto_connect_callback_set)                                                              \
    X(mosquitto_disconnect_callback_set)                                                           \
    X(mosquitto_message_callback_set)                                                              \
    X(mosquitto_publish_callback_set)                                                              \
    X(mosquitto_username_pw_set)                                                                   \
    X(mosquitto_tls_set)                                                                           \
    X(mosquitto_tls_opts_set)                                                                      \
    X(mosquitto_will_set)                                                                          \
    X(mosquitto_connect_async)                                                                     \
    X(mosquitto_connect_bind_v5)                                                                   \
    X(mosquitto_int_option)                                                                        \
    X(mosquitto_property_add_int32)                                                                \
    X(mosquitto_property_free_all)                                                                 \
    X(mosquitto_disconnect)                                                                        \
    X(mosquitto_loop)                                                                              \
    X(mosquitto_socket)                                                                            \
    X(mosquitto_publish)                                                                           \
    X(mosquitto_subscribe)                                                                         \
    X(mosquitto_strerror)                                                                          \
    X(mosquitto_connack_string)                                                                    \
    X(mosquitto_reason_string)

struct Library {
#define QD_MOSQUITTO_POINTER(name) decltype(&::name) name = nullptr;
    QD_MOSQUITTO_FUNCTIONS(QD_MOSQUITTO_POINTER)
#undef QD_MOSQUITTO_POINTER
};

// Loads the library and initialises it, once per process; false, with the
// reason in `error`, when it cannot be loaded or lacks a function.
bool load(std::string &error);
// The functions; only after load() returned true.
const Library &lib();

}  // namespace qd::mosq
