#pragma once
#include <exception>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "framework/invoke.hpp"
#include "framework/runtime.hpp"

namespace korvo::fw {

class App;

// A plug-in: a named part of the framework whose page commands are
// "plugin:{name}|{command}".
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Called in registration order when the application is built.
    virtual void init(App& app) {}
    // Called once when the application exits in order.
    virtual void on_exit(App& app) {}
    // A page command admitted by the call gate. Returns false for a command the
    // plug-in does not know; otherwise the call is (or will be) answered.
    virtual bool invoke(const std::string& command, InvokeCall& call) { return false; }
};

// A plug-in that keeps the application it was initialised with.
class AppBoundPlugin : public Plugin {
public:
    void init(App& app) override { app_ = &app; }

protected:
    // The application; null before init.
    App* app() const { return app_; }

private:
    App* app_ = nullptr;
};

// A plug-in's page commands as a table: each command name leads to the
// handler that answers it. `Context` is what the handlers of one plug-in
// work on (the plug-in itself, or what it shares among its commands).
template <class Context>
class CommandHandlers {
public:
    using Handler = void (*)(Context& context, const InvokeCall& call);
    CommandHandlers(std::initializer_list<std::pair<const std::string, Handler>> handlers) : handlers_(handlers) {}

    // The handler of `command`; null for a command the table does not have.
    Handler find(const std::string& command) const {
        auto it = handlers_.find(command);
        return it == handlers_.end() ? nullptr : it->second;
    }
    // Runs the handler of `command`; false, with nothing run, for a command
    // the table does not have.
    bool run(const std::string& command, Context& context, const InvokeCall& call) const {
        Handler h = find(command);
        if (!h) return false;
        h(context, call);
        return true;
    }

private:
    std::map<std::string, Handler> handlers_;
};

// Answers a call from a task of the pages' pool of `runtime`, for commands
// that touch the disk or wait for a service: `answer(call)` runs there, and
// an exception it throws rejects the call with its text.
template <class Answer>
void answer_in_task(Runtime& runtime, const InvokeCall& call, Answer answer) {
    runtime.spawn_page([call, answer = std::move(answer)]() mutable { run_or_reject(call, answer); });
}

}  // namespace korvo::fw
