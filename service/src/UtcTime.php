<?php
// UTC time texts as the launcher writes them: "%Y-%m-%dT%H:%M:%SZ", whole seconds.

declare(strict_types=1);

namespace Duskmere\Service;

final class UtcTime
{
    public static function text(int $unixSeconds): string
    {
        return gmdate('Y-m-d\TH:i:s\Z', $unixSeconds);
    }
}
