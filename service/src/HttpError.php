<?php
// A request that the service refuses: the HTTP status and the plain text the client shows to its user.

declare(strict_types=1);

namespace Duskmere\Service;

final class HttpError extends \RuntimeException
{
    public function __construct(public readonly int $status, string $text)
    {
        parent::__construct($text);
    }
}
