# Read by CTest after the test programs' cases (each program's <name>_TESTS list): the cases that
# load the machine with a crowd of client threads, each to measure how another client fares
# beside its own crowd, take one lock. Two such crowds at once measure the machine instead: CTest
# starts its costliest cases first, and six of these started together on six processors under
# the address sanitizer held a probe 6.3 s against a bound of 1.5 s, where the same case passed
# alone and beside 14 busy loops on those six processors, three times each.
set(_quor_crowd_cases
  "^HubTest\\.(ACrowdOfStartsHoldsNoOtherClientsChange|SlowReadersHaveLittleOfTheirAnswersInTheKernel|StartsWaitingForATurnTakeNoPlaceNorThread|ACrowdsFirstMomentServesEveryAddressOnceBeforeAnyTwice|ANewAddressComesLevelWithTheLeastServedQueued|ANewAddressGoesByTurnsWithTheKnownOneItTiesWith|ChangesWaitForAboutOneRequestOfACrowdOfAddresses|ClientsOverManyAddressesTakeNoPlaceFromAnother|SlowReadersOfCostlyAnswersTakeNoOtherClientsTurn|StartsOfClientsThatLeftAreNotBegun|WaitsForTheCoreCountAsService)$"
  "^DbQueryServerClientsTest\\.(CostlyAnswersLeaveThePlacesToOtherClients|CostlyQueriesWhoseClientsLeftAreNotRun|CostlyTlsCrowdsHoldNoSmallQuery|CostlyTurnsGoByAddressAndHoldNoSmallQuery|SlowReadersOfLargeAnswersHoldNoWorker)$"
  "^ComponentRoutes\\.(AHugeParameterHoldsNoOtherClient|ACrowdReadingALargeListingCostsNoCopyOfItEach|RacersForAnInstanceAreServedInTheOrderTheyCame|SlowReadersOfALargeListingCostOneMakingOfIt|ReadersOfAListingChangedOverAndOverShareItsMakings)$")
get_cmake_property(_quor_variables VARIABLES)
foreach(_quor_list IN LISTS _quor_variables)
  if(NOT _quor_list MATCHES "_TESTS$")
    continue()
  endif()
  foreach(_quor_case IN LISTS ${_quor_list})
    foreach(_quor_pattern IN LISTS _quor_crowd_cases)
      if(_quor_case MATCHES "${_quor_pattern}")
        set_tests_properties("${_quor_case}" PROPERTIES RESOURCE_LOCK client_crowd)
      endif()
    endforeach()
  endforeach()
endforeach()
