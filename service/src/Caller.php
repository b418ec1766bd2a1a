<?php
// Who sent a request: the machine and the launcher run (session) named in its signed headers. A lock belongs
// to one machine id together with one session token.

declare(strict_types=1);

namespace Duskmere\Service;

final class Caller
{
    public function __construct(
        public readonly string $machineId,
        public readonly string $machineName,
        public readonly string $sessionToken,
    ) {
    }

    /** Locks and uploads need to know who holds what; an anonymous caller would match every other one. */
    public function requireIdentity(): void
    {
        if ($this->machineId === '' || $this->sessionToken === '') {
            throw new HttpError(400, 'X-Machine-Id and X-Session-Token must not be empty.');
        }
    }
}
