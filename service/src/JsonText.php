<?php
// JSON in the form the launcher writes it: compact, members in ascending byte order of their names, UTF-8
// and "/" left unescaped. Replies and stored manifests both go through here so they read the same everywhere.

declare(strict_types=1);

namespace Duskmere\Service;

final class JsonText
{
    public static function encode(mixed $value): string
    {
        return json_encode(self::sorted($value), JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_THROW_ON_ERROR);
    }

    /** Decodes a JSON object; anything else (an array, a number, bad syntax) is a 400. */
    public static function decodeObject(string $text, string $what): array
    {
        // json_decode maps {} and [] to the same PHP array, so the first character tells them apart.
        if (!str_starts_with(ltrim($text, " \t\r\n"), '{')) {
            throw new HttpError(400, "$what is not a JSON object.");
        }
        try {
            $value = json_decode($text, true, 64, JSON_THROW_ON_ERROR);
        } catch (\JsonException $e) {
            throw new HttpError(400, "$what is not valid JSON: " . $e->getMessage() . '.');
        }
        if (!is_array($value)) {
            throw new HttpError(400, "$what is not a JSON object.");
        }
        return $value;
    }

    private static function sorted(mixed $value): mixed
    {
        if (!is_array($value)) {
            return $value;
        }
        if (!array_is_list($value)) {
            ksort($value, SORT_STRING);
        }
        return array_map(self::sorted(...), $value);
    }
}
