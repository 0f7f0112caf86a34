#pragma once

// libre and librem, for this folder's .cpp files only, after every Qt header. libre's own
// pkg-config file leaves out what its headers expect of the platform; without these its
// headers define true and false as integers.
#ifndef HAVE_INTTYPES_H
#define HAVE_INTTYPES_H 1
#endif
#ifndef HAVE_STDBOOL_H
#define HAVE_STDBOOL_H 1
#endif
#ifndef HAVE_INET6
#define HAVE_INET6 1
#endif
#ifndef USE_OPENSSL
#define USE_OPENSSL 1   // Debian's libre is built on OpenSSL
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvolatile"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wconversion"
#include <re.h>
extern "C" {   // librem's own headers leave it to rem.h, which brings all of librem
#include <rem_autone.h>
#include <rem_dtmf.h>
#include <rem_g711.h>
}
#pragma GCC diagnostic pop
