// Fixtures of the agent tests: the agent bound through dlopen, a temporary directory with the
// agent's record and call files switched on, and readers of those files.
#ifndef ARM4_TEST_SUPPORT_H
#define ARM4_TEST_SUPPORT_H

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "arm4.h"

// Every entry point of one build of the agent, bound by name; a missing one is none.
struct Arm4Api {
    void *handle = nullptr;
    decltype(&arm_register_application) register_application = nullptr;
    decltype(&arm_destroy_application) destroy_application = nullptr;
    decltype(&arm_start_application) start_application = nullptr;
    decltype(&arm_stop_application) stop_application = nullptr;
    decltype(&arm_register_transaction) register_transaction = nullptr;
    decltype(&arm_start_transaction) start_transaction = nullptr;
    decltype(&arm_stop_transaction) stop_transaction = nullptr;
    decltype(&arm_update_transaction) update_transaction = nullptr;
    decltype(&arm_discard_transaction) discard_transaction = nullptr;
    decltype(&arm_block_transaction) block_transaction = nullptr;
    decltype(&arm_unblock_transaction) unblock_transaction = nullptr;
    decltype(&arm_bind_thread) bind_thread = nullptr;
    decltype(&arm_unbind_thread) unbind_thread = nullptr;
    decltype(&arm_report_transaction) report_transaction = nullptr;
    decltype(&arm_generate_correlator) generate_correlator = nullptr;
    decltype(&arm_get_correlator_length) get_correlator_length = nullptr;
    decltype(&arm_get_correlator_flags) get_correlator_flags = nullptr;
    decltype(&arm_get_arrival_time) get_arrival_time = nullptr;
    decltype(&arm_get_error_message) get_error_message = nullptr;
    decltype(&arm_is_charset_supported) is_charset_supported = nullptr;

    explicit Arm4Api(const char *path)
    {
        // As the plug-in opens it: lazy binding, symbols global.
        handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
        if (handle == nullptr) {
            ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
            return;
        }
        bind(register_application, "arm_register_application");
        bind(destroy_application, "arm_destroy_application");
        bind(start_application, "arm_start_application");
        bind(stop_application, "arm_stop_application");
        bind(register_transaction, "arm_register_transaction");
        bind(start_transaction, "arm_start_transaction");
        bind(stop_transaction, "arm_stop_transaction");
        bind(update_transaction, "arm_update_transaction");
        bind(discard_transaction, "arm_discard_transaction");
        bind(block_transaction, "arm_block_transaction");
        bind(unblock_transaction, "arm_unblock_transaction");
        bind(bind_thread, "arm_bind_thread");
        bind(unbind_thread, "arm_unbind_thread");
        bind(report_transaction, "arm_report_transaction");
        bind(generate_correlator, "arm_generate_correlator");
        bind(get_correlator_length, "arm_get_correlator_length");
        bind(get_correlator_flags, "arm_get_correlator_flags");
        bind(get_arrival_time, "arm_get_arrival_time");
        bind(get_error_message, "arm_get_error_message");
        bind(is_charset_supported, "arm_is_charset_supported");
    }

    template <typename F>
    void bind(F &slot, const char *name)
    {
        slot = reinterpret_cast<F>(dlsym(handle, name));
    }
};

// The full build, opened once for the test binary (the plug-in never closes it either).
inline const Arm4Api &arm4()
{
    static const Arm4Api api(ARM4_LIB);
    return api;
}

inline std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The first word of each call-log line: the functions in the order they were called.
inline std::vector<std::string> callNames(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
}

// The value of "key=" in a call-log line, empty when absent.
inline std::string callField(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return {};
    }
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// The number after "\"key\":" in a record line; -1 when absent.
inline long long recordNumber(const std::string &line, const std::string &key)
{
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) {
        return -1;
    }
    return strtoll(line.c_str() + at + key.size() + 3, nullptr, 10);
}

// A temporary directory whose record and call files the agent writes while it exists; the
// fail switch is cleared on both ends.
class AgentFiles
{
  public:
    AgentFiles()
    {
        const char *tmp = getenv("TMPDIR");
        dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/arm4XXXXXX";
        if (mkdtemp(dir_.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        setenv("VX_ARM4_RECORD", records().c_str(), 1);
        setenv("VX_ARM4_CALLS", calls().c_str(), 1);
        unsetenv("VX_ARM4_FAIL");
    }
    ~AgentFiles()
    {
        unsetenv("VX_ARM4_RECORD");
        unsetenv("VX_ARM4_CALLS");
        unsetenv("VX_ARM4_FAIL");
        unlink(records().c_str());
        unlink(calls().c_str());
        rmdir(dir_.c_str());
    }
    AgentFiles(const AgentFiles &) = delete;
    AgentFiles &operator=(const AgentFiles &) = delete;

    std::string records() const
    {
        return dir_ + "/records.jsonl";
    }
    std::string calls() const
    {
        return dir_ + "/calls.log";
    }
    std::vector<std::string> recordLines() const
    {
        return readLines(records());
    }
    std::vector<std::string> callLines() const
    {
        return readLines(calls());
    }

  private:
    std::string dir_;
};

// An application registered and started the way the plug-in does it, with its
// "WebRequest" type and the nine context names.
struct WebApplication {
    arm_id_t appId{};
    arm_id_t tranId{};
    arm_app_start_handle_t app = 0;

    static inline const char *contextNames[9] = {"HostInfo",   "Port",       "RemoteAddress",
                                                 "Protocol",   "Scheme",     "QueryString",
                                                 "RemoteUser", "ServerName", "ServerVersion"};

    explicit WebApplication(const Arm4Api &api = arm4())
    {
        arm_property_t property{"PluginType", "Varnex"};
        arm_subbuffer_app_identity_t identity{
                {ARM_SUBBUFFER_APP_IDENTITY}, 1, &property, 0, nullptr};
        arm_subbuffer_t *subs[] = {&identity.header};
        arm_buffer4_t buffer{1, subs};
        EXPECT_EQ(api.register_application("Zalvo Webserving Plugin", nullptr, 0, &buffer, &appId),
                  0);
        EXPECT_EQ(api.start_application(&appId, "Apache/2.4", "web7/PID=0000004711", 0, nullptr,
                                        &app),
                  0);
        arm_subbuffer_tran_identity_t tran{
                {ARM_SUBBUFFER_TRAN_IDENTITY}, 0, nullptr, 9, contextNames, nullptr};
        arm_subbuffer_t *tranSubs[] = {&tran.header};
        arm_buffer4_t tranBuffer{1, tranSubs};
        EXPECT_EQ(api.register_transaction(&appId, "WebRequest", nullptr, 0, &tranBuffer, &tranId),
                  0);
    }
};

#endif
