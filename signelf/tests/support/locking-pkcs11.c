/* A PKCS#11 module of the tests: SoftHSM2's module, loaded with dlopen, with
 * the user PIN's counter of a smart card. SoftHSM2 never locks; this module
 * refuses the user's login after three wrong PINs in a row
 * (CKR_PIN_LOCKED), and its token reports the PIN flags as a card does:
 * CKF_USER_PIN_COUNT_LOW after a wrong PIN, CKF_USER_PIN_FINAL_TRY when one
 * try is left, CKF_USER_PIN_LOCKED once locked. A good login clears them.
 *
 * The counter lives in the file that QV_PIN_COUNTER names, shared by every
 * process that loads the module, and each user login that reaches the module
 * appends a line to that file's ".log": "good", "wrong" or "locked". */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "p11-kit/pkcs11.h"

enum { kTriesBeforeLock = 3 };

static CK_FUNCTION_LIST wrapped;
static CK_FUNCTION_LIST own;
static CK_C_Login wrappedLogin;
static CK_C_GetTokenInfo wrappedTokenInfo;

/* The counter file, locked while it is read and written; -1 when unnamed. */
static int openCounter(void) {
    const char* path = getenv("QV_PIN_COUNTER");
    if (path == NULL) return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) flock(fd, LOCK_EX);
    return fd;
}

static int readCount(int fd) {
    char text[16] = {0};
    if (fd < 0 || pread(fd, text, sizeof text - 1, 0) <= 0) return 0;
    return atoi(text);
}

static void writeCount(int fd, int count) {
    char text[16];
    int length = snprintf(text, sizeof text, "%d\n", count);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)length, 0) != length) {
        fprintf(stderr, "locking-pkcs11: cannot write the PIN counter\n");
    }
}

static void logLogin(const char* outcome) {
    const char* path = getenv("QV_PIN_COUNTER");
    char log[4096];
    snprintf(log, sizeof log, "%s.log", path);
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[32];
    int length = snprintf(line, sizeof line, "%s\n", outcome);
    if (write(fd, line, (size_t)length) != length) {
        fprintf(stderr, "locking-pkcs11: cannot write the login log\n");
    }
    close(fd);
}

static CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                   CK_ULONG length) {
    if (user != CKU_USER) return wrappedLogin(session, user, pin, length);
    int fd = openCounter();
    if (fd < 0) return wrappedLogin(session, user, pin, length);
    int count = readCount(fd);
    CK_RV rv;
    if (count >= kTriesBeforeLock) {
        logLogin("locked");
        rv = CKR_PIN_LOCKED;
    } else {
        rv = wrappedLogin(session, user, pin, length);
        if (rv == CKR_PIN_INCORRECT) {
            logLogin("wrong");
            writeCount(fd, count + 1);
            if (count + 1 >= kTriesBeforeLock) rv = CKR_PIN_LOCKED;
        } else if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
            logLogin("good");
            writeCount(fd, 0);
        }
    }
    close(fd);
    return rv;
}

static CK_RV tokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    CK_RV rv = wrappedTokenInfo(slot, info);
    if (rv != CKR_OK) return rv;
    int fd = openCounter();
    int count = readCount(fd);
    if (fd >= 0) close(fd);
    info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    if (count > 0) info->flags |= CKF_USER_PIN_COUNT_LOW;
    if (count == kTriesBeforeLock - 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
    if (count >= kTriesBeforeLock) info->flags |= CKF_USER_PIN_LOCKED;
    return CKR_OK;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (wrappedLogin == NULL) {
        void* module = dlopen(QV_WRAPPED_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (module == NULL) return CKR_GENERAL_ERROR;
        /* POSIX gives dlsym's pointer to functions as it does to objects. */
        CK_C_GetFunctionList get;
        void* symbol = dlsym(module, "C_GetFunctionList");
        memcpy(&get, &symbol, sizeof get);
        CK_FUNCTION_LIST_PTR theirs = NULL;
        if (get == NULL || get(&theirs) != CKR_OK) return CKR_GENERAL_ERROR;
        wrapped = *theirs;
        own = wrapped;
        wrappedLogin = wrapped.C_Login;
        wrappedTokenInfo = wrapped.C_GetTokenInfo;
        own.C_Login = login;
        own.C_GetTokenInfo = tokenInfo;
        own.C_GetFunctionList = C_GetFunctionList;
    }
    *list = &own;
    return CKR_OK;
}
