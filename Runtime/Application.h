#pragma once
// TApplication: the program's forms and its message loop. Owns the forms it creates (freed when Run ends).
// Every message is dispatched through Runtime::RunProtected, so a fault or escaped exception returns to the loop.
#include <memory>
#include <string>
#include <vector>

#include "Runtime/Forms.h"

class TApplication {
  public:
    std::string Title;  // default caption of the program's message boxes

    // Installs the forms' destruction hook: destroying the main form ends the message loop.
    TApplication();

    // Loads the common controls.
    void Initialize();
    // Creates a form (its constructor builds the window); the first one becomes the main form.
    template <typename T>
    T& CreateForm() {
        auto form = std::make_unique<T>();
        T& created = *form;
        forms_.push_back(std::move(form));
        if (!mainForm_)
            mainForm_ = &created;
        return created;
    }
    TForm* MainForm() const { return mainForm_; }
    // Shows the main form and runs the message loop until it is destroyed; then frees the forms.
    void Run();

  private:
    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* mainForm_ = nullptr;
};

// The one application object.
TApplication& Application();
