<?php
// The save API endpoint. All code lives outside this public folder, in ../src.

declare(strict_types=1);

require dirname(__DIR__) . '/src/bootstrap.php';

Duskmere\Service\SaveApi::handleCurrentRequest(dirname(__DIR__));
