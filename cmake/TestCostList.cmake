# The tests that cost more than a few seconds, with about their seconds under
# AddressSanitizer: veskler_cost(COST REGEX...) names the tests whose names
# match a REGEX. cmake/TestBatches.cmake runs each of them alone, with that
# COST.
veskler_cost(40 "^PakrelLoss\\.")
veskler_cost(25 "^CompressionCodecFactoryTest\\.EveryNameRoundTrips$" "^HttpPushParserDecodeTest\\.EveryBlockCodec$"
             "^HttpPushParserDecodeTest\\.RefusesADecodedBodyOverTheLimit$"
             "^PakrelRequesterPeer\\.SlowPeerIsPingedAndForgetfulPeerFails$"
             "^HttpsServer\\.TakesAndRefusesWhatThePlainServerDoes$")
veskler_cost(15 "^EventTest\\.WaiterMayDestroyTheEventOnceWaitReturns$"
             "^AllCodecs/TSizeOffByOne\\.IsRefused/lzma_[5-9] " "^AllCodecs/TCodedRoundTrip\\.DecodesWhatItWrites/lzma_[6-9] "
             "^AllCodecs/TRoundTrip\\.DecodesWhatItEncodes/lzma_[6-9]_small " "^TPeers\\.LzmaPayloadsArePropertiesAndARawStream$"
             "^HttpsServer\\.HostileClientsAreClosedAndOthersServed$"
             "^PakrelStress\\.ServedRequestsWithoutCancelsKeepTheServerBounded$")
veskler_cost(10 "^Udp\\.OldRequestsTimeOutWhateverWakesTheReceiver$" "^PakrelHost\\.SixtyFourMebibytesBothWays$"
             "^PakrelHostPath\\.TwoHundredMebibytesHalfDeliveredWhenThePathChangesArriveOnTheDefaultBounds$"
             "^HttpServer\\.HeadMustArriveWithinItsDeadlineWhateverTheDrip$"
             "^HttpServer\\.TenThousandIdleConnectionsLeaveRoomForANewClient$" "^HttpsServer\\.RepliesByteExact$"
             "^HttpsServer\\.ContentEncodingChoice$" "^HttpClients\\.NginxClosingKeptConnectionsLosesNoRequest$")
veskler_cost(10 "^DecodedInput\\.ReservesWhatABlockCanMakeNotWhatItClaims$" "^HttpServer\\.ALateContinueLosesNoRequest$"
             "^DifferentialTest\\.SecretsLiteralsAndNearMissesAcrossEveryBoundary$" "^DifferentialTest\\.DenseTexts$"
             "^PakrelSimulation\\.EveryStepOfEveryRunKeepsWhatTheBudgetPromises$"
             "^PakrelReceive\\.ProbeFloodsDrawAtMostTheBoundOfRepliesAndDiscoveryIsStillAnswered$"
             "^PakrelPath\\.AForgedProbeReplyLiftsThePacketSizeAMomentAtMost$"
             "^PakrelHostile\\.ManyFinishedMessagesHoldBoundedMemory$"
             "^HttpsServer\\.AWriteThatWaitsGoesOnWhileTheSocketsQueueShrinks$")
