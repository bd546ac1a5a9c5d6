#pragma once
#include <exception>
#include <functional>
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

// Answers a call from a task of the pages' pool of the call's application,
// for commands that touch the disk or wait for a service: `answer(call)` runs
// there, and an exception it throws rejects the call with its text.
void answer_in_task(const InvokeCall& call, std::function<void(const InvokeCall&)> answer);

// Where a command's handler runs: at once, on the main thread that routes
// the page's calls, or in a task of the pages' pool (answer_in_task), for a
// command that touches the disk or waits for a service.
enum class RunsOn { main_thread, task };

// A plug-in's page commands as a table: each command name leads to the
// handler that answers it and says where that runs (the main thread unless
// the row names the task). `Context` is what the handlers of one plug-in
// work on (the plug-in itself, or what it shares among its commands).
template <class Context>
class CommandHandlers {
public:
    using Handler = void (*)(Context& context, const InvokeCall& call);
    struct Row {
        Row(std::string command, Handler h) : name(std::move(command)), handler(h) {}
        Row(std::string command, RunsOn where, Handler h) : name(std::move(command)), handler(h), runs_on(where) {}
        std::string name;
        Handler handler;
        RunsOn runs_on = RunsOn::main_thread;
    };
    CommandHandlers(std::initializer_list<Row> rows) {
        for (const auto& r : rows) rows_.emplace(r.name, r);
    }

    // The handler of `command`; null for a command the table does not have.
    Handler find(const std::string& command) const {
        auto it = rows_.find(command);
        return it == rows_.end() ? nullptr : it->second.handler;
    }
    // Runs the handler of `command` where its row says; false, with nothing
    // run, for a command the table does not have. `context` outlives the
    // call's task (the application, or a plug-in of it).
    bool run(const std::string& command, Context& context, const InvokeCall& call) const {
        auto it = rows_.find(command);
        if (it == rows_.end()) return false;
        Handler h = it->second.handler;
        if (it->second.runs_on == RunsOn::main_thread) h(context, call);
        else answer_in_task(call, [h, &context](const InvokeCall& c) { h(context, c); });
        return true;
    }

private:
    std::map<std::string, Row> rows_;
};

}  // namespace korvo::fw
