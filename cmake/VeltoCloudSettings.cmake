# The cloud service: the account server's base address (the signalling server's too) and the
# two addresses of the browser sign-in: the authorization page (below which "/auth/authorize"
# is asked) and the service's web host with its return page ("/signin/apple/return"). A build
# without a cloud address has the cloud link off and says so to the user; a build whose
# addresses these checks refuse does not configure (the program checks the same again at start).
set(VeltoAPIBaseURL "" CACHE STRING "Account server base address (a public HTTPS address); empty: no cloud service")
set(VeltoSignInAuthorizeBaseURL "" CACHE STRING "Sign-in authorization address, without /auth/authorize (a public HTTPS address)")
set(VeltoSignInReturnBaseURL "" CACHE STRING "The cloud service's web host for the sign-in return page, without /signin/apple/return (a public HTTPS address)")

# Build trees configured before these settings existed cached a placeholder that is no service.
if(VeltoAPIBaseURL STREQUAL "https://api.velto.dev/")
  set_property(CACHE VeltoAPIBaseURL PROPERTY VALUE "")
endif()

include(VeltoUpdateChecks)

if(NOT VeltoAPIBaseURL STREQUAL "" OR NOT VeltoSignInAuthorizeBaseURL STREQUAL "" OR NOT VeltoSignInReturnBaseURL STREQUAL "")
  foreach(setting VeltoAPIBaseURL VeltoSignInAuthorizeBaseURL VeltoSignInReturnBaseURL)
    velto_public_https_address_problem("${${setting}}" problem)
    if(${setting} STREQUAL "")
      message(FATAL_ERROR "${setting} is empty: a build with the cloud service needs all three of "
                          "VeltoAPIBaseURL, VeltoSignInAuthorizeBaseURL and VeltoSignInReturnBaseURL")
    elseif(NOT problem STREQUAL "")
      message(FATAL_ERROR "${setting} ${problem}: the cloud service's addresses must be public HTTPS addresses")
    endif()
  endforeach()
endif()
