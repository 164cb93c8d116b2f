#pragma once

#include "framework/application.h"

/// The site: one page, served for "/" and under the route "asd", and a tracing middleware.
class OrvaneApplication : public Application {
public:
    OrvaneApplication();
    ~OrvaneApplication() override;

    /// The framework's error pages, then the site page as index and under "asd".
    void setup_routes() override;
    /// Appends the session middleware; each call appends it once more.
    void setup_middleware() override;

    static void index(Request* request);
    static void session_middleware_func(Request* request);
};
